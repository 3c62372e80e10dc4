#pragma once

#include <functional>
#include <string>

#include "kvrImageDataT.h"

class kvrMetricBase;
class kvrTransformFFDBase;

// Mix-in of a metric that is optimised over the control points of a cubic
// B-spline free-form deformation. It supplies the bending energy of a control
// grid with its exact gradient per control-point offset (the control-point
// force), two owned per-control-point grids (a constant added to every
// finite-difference gradient, and the weighted bending force alone), and the
// per-control-point central differences over each point's support region
// that the derived metric evaluates locally (GetValueByFFDGrid).
//
// The mix-in reaches images, models, the transformation, the dimension and the
// sampling through the metric side of the same object (SetFFDMetricBase). It is
// destroyed through that side. Operations that need the metric's
// transformation as a free-form deformation check its type tag first and fail
// with an error line otherwise.
//
// Bending energy of a grid with spacings sx, sy, sz and offsets P:
//   E = (1/N) sum over nodes and components of
//       (Sxx/cxx)^2 + (Syy/cyy)^2 + (Szz/czz)^2 + 2 (Sxy/cxy)^2 + 2 (Syz/cyz)^2 + 2 (Sxz/cxz)^2,
// S the second-derivative stencils of the B-spline at the node (neighbours
// outside the grid count as zero offsets), cxx = sx^2/100, cxy = sx sy/100, ...,
// N = (nx-1)(ny-1)(nz-1) ((nx-1)(ny-1) in 2-D). In the multi-slice mode a 3-D
// grid keeps only the in-plane xx, yy and xy terms of each slice.
class kvrMetricFFDBase
{
public:
    kvrMetricFFDBase();
    virtual ~kvrMetricFFDBase();

    // Copies this mix-in's state into an existing target; a null target gives
    // null (the derived metric creates the object).
    virtual kvrMetricFFDBase* CloneTo(kvrMetricFFDBase*& target);
    virtual std::string GetMetricType() const; // "_FFD_"
    // The bending energy, or -1 (null grid, dimension other than 2 or 3, or a
    // grid with a single node along a used axis).
    virtual long double GetBendingEnergy(kvrTransformFFDBase* ffd);
    // target(node) := dE/d(offset of node) for every node (same grid size).
    virtual bool ComputeCtrPntOnTargetForceForBendingEnergy(kvrTransformFFDBase* ffd, kvrTransformFFDBase* target);
    // The metric value over the support region of control point idx under the
    // current transformation; returns the sample count (> 0 on success).
    virtual int GetValueByFFDGrid(long double& value, int* idx) = 0;
    virtual int ComputeConstanceForFFDGradient() = 0;
    // Central difference per component of node idx of ffd with the steps of
    // node idx of `step`, plus the derivative-constant node; returns the count
    // of the last local evaluation, 0 when none ran, -1 for a missing node.
    virtual int GetDeltaCostFunctionForFFDGrid(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                               kvrTransformFFDBase* step);
    // Central difference along `dir` with the step of node idx's first
    // component; delta = g dir. Returns the count of the backward evaluation.
    virtual int GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                                                  kvrTransformFFDBase* step, float* dir);
    virtual int GetWeightedBendingEnergyDerivative(float* out, int* idx);
    // Stores the position and the advance (each when given), then rotates the
    // advance from the test image's physical axes to world axes.
    virtual void SetPreComputeFFDsCurrPosition(float* position, float* advance);
    virtual bool SetWeightFFDBendingEnergy(float weight);
    virtual float GetWeightFFDBendingEnergy() const;
    virtual void SetUsingFFDsSubVolume(bool on);
    virtual bool GetUsingFFDsSubVolume() const;
    virtual kvrTransformFFDBase* GetCtrPntDerivativeConst();
    // The sweep over every node: differences the metric's own deformation with
    // the steps of `influence` and writes the gradients into ffd (a grid of
    // the same layout) once all nodes are done; inactive nodes (first
    // influence component not above 1e-20) get the bending-force node, and a
    // node whose local evaluation finds no sample becomes inactive.
    virtual bool AdjustDeltaCostUsingInfluence(kvrTransformFFDBase* ffd, kvrTransformFFDBase* influence);
    virtual bool GetMultiSliceFFD() const;
    virtual void SetMultiSliceFFD(bool on);
    // The test-image region (lower corner, then upper corner, test index
    // units) influenced by control point idx, within the inner test region;
    // axes at and beyond the metric's dimension get 0 and 1, and so does (from
    // its one position p: p and p + 1) an axis on which the inner test region
    // is a single position and the node's support reaches it. With an affine
    // as the metric's forward-composed transformation (applied before the
    // deformation), the region bounds the support's image under its inverse.
    virtual bool GetFFDControlPointSupportVolumeTest(float* region, const int* idx) const;
    // out[i] = pre-computed mapped coordinate i at a pixel + W advance[i],
    // W = BSpline(u) BSpline(v) BSpline(w).
    virtual void TransformPointToWorldPlusDisplacementAdvanceByBsplineFFDs(kvrImageDataT<float>* images, int n, int x,
                                                                           int y, int z, int t, float u, float v,
                                                                           float w, float* out);
    virtual void TransformPointToWorldPlusDisplacementAdvanceByBsplineFFDs(kvrImageDataT<float>* images, int n,
                                                                           float x, float y, float z, float t, float u,
                                                                           float v, float w, float* out);
    virtual void DisplacementAdvanceByBsplineFFDsUsingPreComputedWorld(int n, float u, float v, float w, float* out);
    virtual int AddFiniteDiffPenaltyByFFDGrid(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                              kvrTransformFFDBase* step);
    // Adds -w dE/dP of the metric's deformation to the derivative-constant
    // grid and stores it in the bending-force grid.
    virtual bool AddAllCtrPntOnTargetForceForBendingEnergy();
    // (Re)creates both owned grids as zeroed copies of the metric's deformation.
    virtual bool InitMetricFFDConstant();
    virtual void SetFFDMetricBase() = 0;

    kvrTransformFFDBase* GetCtrPntBendingForce() { return m_pCtrPntBendingForce; }
    const float* GetFFDsCurrPosition() const { return m_fFFDsCurrPosition; }
    const float* GetFFDsDisplacementAdvance() const { return m_fFFDsDisplacementAdvance; }

protected:
    // The metric's transformation as a free-form deformation; null, with an
    // error line naming `who`, when it is missing or of another kind.
    kvrTransformFFDBase* GetMetricFFD(const char* who) const;
    // The measure at node idx of a deformation whose offset component i has
    // been moved by `advance` (+h or -h); returns the sample count.
    using MovedNodeValue = std::function<int(int i, float advance, long double& value)>;
    // The central differences of node idx of `moved` with the steps h of node
    // idx of `step`, one per offset component below both grids' dimensions
    // whose step is above 0: the offset p is moved to p + h, value() called,
    // moved to p - h, value() called again, and put back exactly; delta[i] =
    // (F - G) / 2h. The two positions are alike: each is the float nearest to
    // p + h or p - h, rounded once, so they lie on either side of p by h up to
    // that rounding; the quotient divides by 2h (exact in long double), not by
    // the distance between the rounded positions, which may differ from it in
    // the last place of p. The count returned is the last evaluation's, that
    // at p - h of the last component (0 when none ran). Every sweep of the
    // mix-in and of a derived metric differences a node here.
    static int CentralDifferences(kvrTransformFFDBase* moved, const int* idx, kvrTransformFFDBase* step,
                                  float* delta, const MovedNodeValue& value);

    kvrMetricBase* m_pMetricBase;
    kvrTransformFFDBase* m_pCtrPntDerivativeConst;
    kvrTransformFFDBase* m_pCtrPntBendingForce;
    float m_fWeightFFDBendingEnergy;
    float m_fFFDsCurrPosition[4];
    float m_fFFDsDisplacementAdvance[4];
    bool m_bUsingFFDsSubVolume;
    bool m_bMultiSliceFFD;

private:
    kvrMetricFFDBase(const kvrMetricFFDBase&) = delete;
    kvrMetricFFDBase& operator=(const kvrMetricFFDBase&) = delete;
};
