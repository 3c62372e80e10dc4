#pragma once

#include "kvrGradientFFDBase.h"

// The free-form deformation that registrations optimise. Around each
// cost-derivative computation it keeps a per-control-point status in an
// auxiliary deformation on the same grid (the status deformation): all
// components 1 for an active point, 0 for a point masked out, -1 for a point
// made inactive because its share of the derivative is too small. A point is
// active when its first status component is above 0.
class kvrTransformFFD : public kvrGradientFFDBase
{
public:
    kvrTransformFFD();
    ~kvrTransformFFD() override;

    // A null target receives a new kvrTransformFFD.
    kvrTransformBase* CloneTo(kvrTransformBase*& target) const override;

    // current: the deformation being optimised; status: the status
    // deformation (same grid as this object, else false); before: true before
    // the derivative is computed (statuses from the masks), false after it
    // (this object then holds the derivative per control point; points whose
    // derivative length is below the portion of the largest become -1).
    bool PrePostComputeDeltaCostFunction(kvrTransformBase* current, kvrTransformBase* status, bool before) override;

    // Every control point of status is taken to the world (then through
    // mapping, when given) and looked up in the mask: outside it or on a 0
    // voxel its status becomes 0; on a nonzero voxel a status of exactly 0
    // becomes 1 when activate is set. False for a null or empty mask or a null
    // status deformation.
    bool MaskFFDCtrPntStatus(kvrTransformFFDBase* status, const kvrTransformBase* mapping,
                             const kvrImageDataT<short>* mask, bool activate) const;

private:
    bool SameGridAs(const kvrTransformFFDBase* other) const;
};
