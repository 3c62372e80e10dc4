#pragma once

#include "kvrOptimizerGradientField.h"
#include "kvrTransformFields.h"

// A displacement field S computed, by optimisation, as the square root of a
// transformation F of any kind: S(S(p)) ~ F(p) over the field's grid.
//
// The first estimate is half of F's displacement; it is then refined level by
// level, coarse grids first (grid spacings 4, 2, 1.5 and 1 times the result's
// with four levels), by the field optimiser maximising the square-root metric
// (minus the summed squared mismatch of S(S(p)) and F(p)) along the field's
// own cost gradient. The optimiser's line search may end a level worse than it
// began, so the refined root is kept only when the metric on the result's
// grid scores it at least as well as the first estimate; otherwise the first
// estimate is the result.
//
// The result's grid is the grid of the component images when they exist,
// otherwise the test image's grid (InitTransformFieldImage). F is not owned
// and never deleted. The cost gradient writes three components, so the result
// grid must be three-dimensional.
class kvrTransformIterateSquareRoot : public kvrTransformFields
{
public:
    kvrTransformIterateSquareRoot();
    ~kvrTransformIterateSquareRoot() override;

    // The field part, then F and the final-level step length; the target's
    // level count and optimiser keep their own values. A null target receives
    // a new kvrTransformIterateSquareRoot.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    // Stores F (not owned); a non-null F gives this object its dimension.
    virtual void SetTransform(kvrTransformBase* transform);
    // Stored without checks; 0 or less: the result is exactly half of F's
    // displacement.
    virtual void SetNumberOfMultiLevelOptimization(int levels);
    virtual int GetNumberOfMultiLevelOptimization() const;
    // Search length of the last (finest) level; coarser levels scale it by
    // their grid factor.
    virtual void SetFinalLevelStepLength(float length);
    virtual float GetFinalLevelStepLength() const;
    // Copies the given optimiser's settings into the one run at every level;
    // false for null.
    virtual bool SetOptimizer(kvrOptimizerGradient* optimizer);
    // Prepares the result's grid: kept when the component images exist,
    // otherwise zero images on the test image's grid (models not bound, the
    // dimension not changed). False without F, or without images and a test
    // image.
    virtual bool InitTransformFieldImage();
    // Computes the square root of F into the component images. False, with
    // nothing changed, when the grid cannot be prepared; false with an
    // "error: " line when the grid is not three-dimensional or a level's grid
    // cannot be made; false when every level's optimiser run failed (the
    // images then hold the better of the first estimate and the field the
    // runs left).
    virtual bool Evaluate();

    // The transformation whose square root is sought.
    kvrTransformBase* GetTransform() const { return m_pTransform; }
    // The optimiser run at every level.
    kvrOptimizerGradientField* GetOptimizer() { return &m_optimizerField; }

    // Grid factors of the levels, coarse to fine: 4, 4, ..., 2, 1.5, 1 for a
    // level count of 4 and above (the last level is 1).
    static float LevelScale(int level, int levels);

protected:
    kvrTransformBase* m_pTransform;
    kvrOptimizerGradientField m_optimizerField;
    int m_iNumberOfMultiLevelOptimization;
    float m_fFinalLevelStepLength;

private:
    kvrTransformIterateSquareRoot(const kvrTransformIterateSquareRoot&) = delete;
    kvrTransformIterateSquareRoot& operator=(const kvrTransformIterateSquareRoot&) = delete;
};
