/*
 * Keeps the status deformation up to date around each derivative computation. Before it, the
 * target-side mask is sampled at the control points themselves, and the source-side mask at the
 * points carried through the current deformation. After it, this object holds the derivative per
 * control point, and active points whose derivative is short relative to the longest are set to
 * -1. SameGridAs guards both steps, so the status, the derivative and this object share one layout
 * of dim floats per point.
 */
#include "kvrTransformFFD.h"

#include <cmath>
#include <iostream>

#include "kvrImageDataT.h"
#include "kvrUtil.h"

kvrTransformFFD::kvrTransformFFD() = default;

kvrTransformFFD::~kvrTransformFFD() = default;

kvrTransformBase* kvrTransformFFD::CloneTo(kvrTransformBase*& target) const
{
    // A new object is made and filled through the layer copies. If filling fails it is deleted and
    // the caller's pointer stays null.
    if (target == nullptr)
    {
        kvrTransformBase* fresh = new kvrTransformFFD();
        if (kvrGradientFFDBase::CloneTo(fresh) == nullptr)
        {
            delete fresh;
            return nullptr;
        }
        target = fresh;
        return target;
    }
    return kvrGradientFFDBase::CloneTo(target);
}

bool kvrTransformFFD::SameGridAs(const kvrTransformFFDBase* other) const
{
    // Only the dimension, the stored float count and the four sizes are compared, not spacing or
    // orientation. Two empty grids count as different.
    if (other == nullptr || other->GetDimension() != GetDimension() ||
        other->GetNumberOfStoredFloats() != GetNumberOfStoredFloats() || GetNumberOfStoredFloats() == 0)
        return false;
    const int* a = GetCtrGridSize();
    const int* b = other->GetCtrGridSize();
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

bool kvrTransformFFD::MaskFFDCtrPntStatus(kvrTransformFFDBase* status, const kvrTransformBase* mapping,
                                          const kvrImageDataT<short>* mask, bool activate) const
{
    if (mask == nullptr || mask->IsEmpty() || status == nullptr || status->GetNumberOfStoredFloats() == 0)
        return false;
    const int dim = status->GetDimension();
    // Mask axes beyond 4 are ignored, and index entries of axes the mask lacks stay 0.
    const int maskDim = mask->GetDimension() < 4 ? mask->GetDimension() : 4;
    const int* n = status->GetCtrGridSize();
    int activated = 0, inactivated = 0;
    for (int t = 0; t < n[3]; ++t)
        for (int z = 0; z < n[2]; ++z)
            for (int y = 0; y < n[1]; ++y)
                for (int x = 0; x < n[0]; ++x)
                {
                    float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  static_cast<float>(t)};
                    // Grid indices go to world coordinates of the status grid. With a mapping, the
                    // source-side mask is sampled where the current deformation sends the point.
                    status->GridToWorld(p);
                    if (mapping != nullptr)
                    {
                        const float w[4] = {p[0], p[1], p[2], p[3]};
                        mapping->TransformWorldToWorld(w, p);
                    }
                    mask->WorldToImage(p);
                    bool inside = true;
                    int index[4] = {0, 0, 0, 0};
                    for (int a = 0; a < maskDim; ++a)
                    {
                        const int last = mask->GetImageSize()[a] - 1;
                        // The range test is negated so that a NaN coordinate also counts as
                        // outside. For an axis of 10 voxels, 0 to 9 is inside, so 9.4 passes and
                        // -0.1 does not.
                        if (!(p[a] >= 0.0f && p[a] <= static_cast<float>(last)))
                        {
                            inside = false;
                            break;
                        }
                        index[a] = kvr::round(p[a]);
                        // Keeps the rounded index within the mask.
                        if (index[a] > last)
                            index[a] = last;
                    }
                    float* s = status->GetCtrPntsWithoutCheck(x, y, z, t);
                    // Any point outside the mask or on a 0 voxel is set to 0 and counted, whatever
                    // its status was. So a 1 set by the test mask can be undone by the source
                    // mask.
                    if (!inside || mask->GetPixelGreyscaleClosest(index[0], index[1], index[2], index[3]) == 0)
                    {
                        for (int c = 0; c < dim; ++c)
                            s[c] = 0.0f;
                        ++inactivated;
                    }
                    else if (activate && s[0] == 0.0f)
                    {
                        // Only a status of exactly 0 is raised, so a point already at 1 is not
                        // counted again and a point at -1 is not raised.
                        for (int c = 0; c < dim; ++c)
                            s[c] = 1.0f;
                        ++activated;
                    }
                }
    if (glbVerboseOutput > 0)
        std::cout << "success: \t\t activated " << activated << " points and inactivated " << inactivated << " from "
                  << (n[0] * n[1] * n[2] * n[3]) << "points in masking FFD operation\n";
    return true;
}

bool kvrTransformFFD::PrePostComputeDeltaCostFunction(kvrTransformBase* current, kvrTransformBase* status,
                                                      bool before)
{
    kvrTransformFFDBase* statusFFD = dynamic_cast<kvrTransformFFDBase*>(status);
    if (statusFFD == nullptr || !SameGridAs(statusFFD))
        return false;
    if (before)
    {
        const bool useTest = m_pImageFFDMaskTest != nullptr && !m_pImageFFDMaskTest->IsEmpty();
        if (useTest)
            MaskFFDCtrPntStatus(statusFFD, nullptr, m_pImageFFDMaskTest, true);
        // The second mask activates points only when there is no test mask. With both masks, a
        // point stays active only where both are nonzero; with one mask, that mask alone decides.
        if (m_pImageFFDMaskRef != nullptr && !m_pImageFFDMaskRef->IsEmpty())
            MaskFFDCtrPntStatus(statusFFD, current, m_pImageFFDMaskRef, !useTest);
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t FFD mask pre setting \n";
        return true;
    }
    // The negated test also turns NaN and the default -1 into false, with the statuses left as the
    // masks set them.
    if (!(m_fPortionOfPDinfluence > 0.0f))
        return false;
    const int dim = GetDimension();
    // SameGridAs guarantees the same layout for both arrays. state is the status array starting at
    // its first point.
    const int points = GetNumberOfStoredFloats() / dim;
    const float* derivative = GetCtrPntsData();
    float* state = statusFFD->GetCtrPntsWithoutCheck(0, 0, 0, 0);
    float maxSq = 0.0f;
    int active = 0;
    for (int k = 0; k < points; ++k)
    {
        float sum = 0.0f;
        for (int c = 0; c < dim; ++c)
            sum += derivative[k * dim + c] * derivative[k * dim + c];
        maxSq = kvr::maxf(maxSq, sum);
        // A point counts as active by its first status component, whatever its derivative.
        if (state[k * dim] > 0.0f)
            ++active;
    }
    if (active == 0)
    {
        std::cout << "warning: no actived control point \n";
        return false;
    }
    if (glbVerboseOutput > 0)
        std::cout << "success: FFD Maxmag:" << maxSq << "\n";
    // An all-zero derivative leaves every status as it is and still returns true. The value
    // printed above is the squared length.
    if (maxSq > 0.0f)
    {
        int count = 0;
        for (int k = 0; k < points; ++k)
        {
            if (!(state[k * dim] > 0.0f))
                continue;
            float sum = 0.0f;
            for (int c = 0; c < dim; ++c)
                sum += derivative[k * dim + c] * derivative[k * dim + c];
            // r is the ratio of this point's derivative length to the longest, since both sums are
            // squared. With portion 0.1 and a longest length of 10, a point of length 0.5 (r =
            // 0.05) becomes -1, and one of length 2 (r = 0.2) stays active.
            const float r = std::sqrt(sum / maxSq);
            if (m_fPortionOfPDinfluence > r)
            {
                for (int c = 0; c < dim; ++c)
                    state[k * dim + c] = -1.0f;
                ++count;
            }
        }
        if (glbVerboseOutput > 0)
            std::cout << "success: inactive control points " << count << " in " << active
                      << " active control points that magnitude portion less than " << m_fPortionOfPDinfluence
                      << "\n";
    }
    return true;
}
