#pragma once

#include "kvrTransformIterateSquareRoot.h"

// Log-Euclidean operations on displacement fields, built on the iterative
// square root: powers 2^n of a transformation by repeated squaring, powers
// 2^-n by repeated square roots, and the conversions between a stationary
// velocity field v and a transformation by scaling and squaring
// (exp(v) ~ (identity + v / 2^k) composed with itself 2^k times).
//
// Every operation reads the transformation set with SetTransform (the source)
// and writes this object's component images on the result's grid (the grid of
// the component images when they exist, otherwise the test image's). The
// source is never changed or deleted; operations that work through a
// temporary source restore the original on every path.
class kvrTransformFieldLogEuclidean : public kvrTransformIterateSquareRoot
{
public:
    kvrTransformFieldLogEuclidean();
    ~kvrTransformFieldLogEuclidean() override;

    // The square-root part, then the number of scaling-and-squaring steps.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    // The source sampled on the result's grid (n is not used).
    virtual bool EvaluateLogarithm(int n);
    virtual bool EvaluateExponentiation(int n);
    // This field := the source applied 2^n times; false for n below 1.
    virtual bool EvaluateSquaring(int n);
    // This field := the 2^n-th root of the source by n successive square
    // roots; false for n below 1 and, with "error: compute square root
    // transformation (1/2)^i of (1/2)^n" on the error stream, when a pass
    // fails.
    virtual bool EvaluateSquareRoot(int n);
    // The source read as a stationary velocity field v: this field :=
    // (identity + v / 2^k) applied 2^n times (scaled: the source already
    // holds v / 2^k). False for k below 1.
    virtual bool EvaluateVelocityToTransformation(int n, int k, bool scaled);
    virtual bool EvaluateVelocityToTransformation(int n, bool scaled);
    // The velocity field of the source: 2^n times the displacement of its
    // 2^n-th root (unscaled: the root's displacement itself).
    virtual bool EvaluateTransformationToVelocity(int n, bool unscaled);
    // Number of scaling-and-squaring steps kept for callers; k must be above 0.
    virtual bool SeteK(int k);
    virtual int GeteK() const;

    // T applied 2^k times, sampled on the grid as a new field the caller
    // owns; null for a null T or grid, k below 1, or a grid the composition
    // refuses. T is never deleted; at most two intermediate fields exist at a
    // time.
    static kvrTransformFields* ConcatenateTransformsByExponent(const kvrTransformBase* T, int k,
                                                               const kvrImageInfo* grid);

protected:
    int m_eK;

private:
    // Samples the source on the result's grid (both evaluation forms).
    bool SampleSource();
    // This field := the 2^n-th power of the source; false for n below 1.
    bool SquareSource(int n);
};
