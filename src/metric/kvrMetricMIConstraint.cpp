/*
 * Adds the two volume-preservation penalties to mutual information, sharing one 4D box walk
 * between them. The reference side sums the linearly interpolated mask over the walked points and
 * multiplies by the sampling cell volume. The test side sums a piecewise penalty of the Jacobian
 * determinant at each masked point. Both penalties are zero inside their tolerance, grow linearly
 * up to twice it and quadratically beyond. The mask, transformation and image pointers are only
 * borrowed: cloning shares them, and nothing here deletes them.
 */
#include "kvrMetricMIConstraint.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "kvrImageModelingLinearT.h"
#include "kvrMetricSampling.h"
#include "kvrTransformBase.h"
#include "kvrUtil.h"
#include "kvrVectorUtils.h"

namespace
{
const char* kTypeConstraint = "_CNST_";
} // namespace

// The weights start at 0, the reference tolerance at 0.0083, and the test tolerance at 0, which
// keeps the Jacobian term off until it is set. The origin volume starts at -1 and every pointer
// starts null.
kvrMetricMIConstraint::kvrMetricMIConstraint()
    : m_fWeightingVolumeFromRef(0.0f), m_fStandardDeviationRef(0.0083f), m_fVolumeFromRefOrigin(-1.0f),
      m_pMaskImageForRefVolume(nullptr), m_fWeightingVolumeFromTest(0.0f), m_fStandardDeviationTest(0.0f),
      m_pRegriddingdTransform(nullptr), m_pMaskImageForTestVolume(nullptr)
{
}

kvrMetricMIConstraint::~kvrMetricMIConstraint() = default;

kvrMetricBase* kvrMetricMIConstraint::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMIConstraint();
    // The base copy runs first. If the target is not a constraint metric, or is this object
    // itself, only that base state is carried over.
    kvrMetricMI::CloneTo(target);
    kvrMetricMIConstraint* t = dynamic_cast<kvrMetricMIConstraint*>(target);
    if (t == nullptr || t == this)
        return target;
    t->m_fWeightingVolumeFromRef = m_fWeightingVolumeFromRef;
    t->m_fStandardDeviationRef = m_fStandardDeviationRef;
    t->m_fVolumeFromRefOrigin = m_fVolumeFromRefOrigin;
    // Pointer copies are shallow: the clone reads the same masks and transformation, which must
    // outlive both metrics.
    t->m_pMaskImageForRefVolume = m_pMaskImageForRefVolume;
    t->m_fWeightingVolumeFromTest = m_fWeightingVolumeFromTest;
    t->m_fStandardDeviationTest = m_fStandardDeviationTest;
    t->m_pRegriddingdTransform = m_pRegriddingdTransform;
    t->m_pMaskImageForTestVolume = m_pMaskImageForTestVolume;
    return target;
}

std::string kvrMetricMIConstraint::GetMetricType() const { return kvrMetricMI::GetMetricType() + kTypeConstraint; }

long double kvrMetricMIConstraint::GetSumImpressibilityTerm(long double a, long double b)
{
    const long double sigma = m_fStandardDeviationRef;
    // The negated comparison also catches NaN, so a NaN tolerance turns the term off rather than
    // giving NaN.
    if (!(sigma > 0) || !std::isfinite(sigma))
        return 0; // no tolerance: the term is off
    // Checked before the positivity test, so two zero volumes give 0 instead of minus infinity.
    if (a == b)
        return 0; // two zero volumes included
    const long double lo = a < b ? a : b;
    const long double hi = a < b ? b : a;
    if (!(lo > 0) || !std::isfinite(hi))
        return -std::numeric_limits<long double>::infinity();
    // Example: volumes 100 and 103 with sigma 0.0083 give r = 0.03 / 0.0083 ≈ 3.61, so the result
    // is -(2.61)^2 ≈ -6.84. At r = 2 both branches give -1, so the pieces meet.
    const long double r = (hi / lo - 1) / sigma;
    if (r <= 1)
        return 0;
    if (r < 2)
        return -(r - 1);
    return -(r - 1) * (r - 1);
}

template <class Visit>
bool kvrMetricMIConstraint::WalkWorldBox(const float* from, const float* to, const float* step, Visit visit)
{
    // Every axis is checked before any point is visited, so a refused box calls visit zero times.
    for (int i = 0; i < 4; ++i)
    {
        if (!kvr::WalkableAxis(from[i], to[i], step[i]))
        {
            std::cerr << "error: volume box can not be walked on axis " << i << " from " << from[i] << " to " << to[i]
                      << " by " << step[i] << "\n";
            return false;
        }
    }
    // The bounds are inclusive: a box whose from equals to on an axis still yields one layer.
    // Steps accumulate in float.
    for (float t = from[3]; t <= to[3]; t += step[3])
        for (float z = from[2]; z <= to[2]; z += step[2])
            for (float y = from[1]; y <= to[1]; y += step[1])
                for (float x = from[0]; x <= to[0]; x += step[0])
                {
                    const float p[4] = {x, y, z, t};
                    visit(p);
                }
    return true;
}

long double kvrMetricMIConstraint::GetVolumeFromRef(kvrTransformBase* transform, float fromX, float toX, float fromY,
                                                    float toY, float fromZ, float toZ, float fromT, float toT)
{
    kvrImageDataT<short>* mask = m_pMaskImageForRefVolume;
    if (mask == nullptr || mask->IsEmpty())
        return 0;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(mask);
    const float from[4] = {fromX, fromY, fromZ, fromT};
    const float to[4] = {toX, toY, toZ, toT};
    long double V = 0;
    if (transform != nullptr)
    {
        if (m_pImageTest == nullptr)
        {
            std::cerr << "error: volume from the reference mask needs a test image\n";
            return 0;
        }
        const bool walked = WalkWorldBox(from, to, m_fSamplingPhysical, [&](const float* p) {
            float q[4] = {p[0], p[1], p[2], p[3]};
            transform->TransformWorldToWorld(p, q);
            V += model.GetPixelFloatValueWithCheckByWorld(q[0], q[1], q[2], q[3]);
        });
        if (!walked)
            return 0;
        // V is a sum of interpolated mask values, fractional near the mask border. It becomes a
        // volume by multiplying one sampling step per image axis. Axes beyond the test image's
        // dimension, for example t of a 3D image, do not scale it.
        const int n = m_pImageTest->GetDimension() < 4 ? m_pImageTest->GetDimension() : 4;
        for (int i = 0; i < n; ++i)
            V *= m_fSamplingPhysical[i];
        return V;
    }
    // Without a transformation: the box in reference index space, stepped by
    // the physical sampling spacing in index units, the mask read at the world
    // position of each visited index position.
    if (m_pImageRef == nullptr || m_pImageRef->IsEmpty())
    {
        std::cerr << "error: volume from the reference mask needs a reference image\n";
        return 0;
    }
    float lower[4] = {from[0], from[1], from[2], from[3]};
    float upper[4] = {to[0], to[1], to[2], to[3]};
    m_pImageRef->WorldToImage(lower);
    m_pImageRef->WorldToImage(upper);
    kvr::CorrectFromTo<float>(lower, upper, 4);
    const float* spacing = m_pImageRef->GetImageSpacing();
    float step[4];
    // The world step becomes index steps. For example, 2 mm sampling over a 0.5 mm spacing walks 4
    // index units per step.
    for (int i = 0; i < 4; ++i)
        step[i] = m_fSamplingPhysical[i] / spacing[i];
    const bool walked = WalkWorldBox(lower, upper, step, [&](const float* index) {
        float w[4] = {index[0], index[1], index[2], index[3]};
        m_pImageRef->ImageToWorld(w);
        V += model.GetPixelFloatValueWithCheckByWorld(w[0], w[1], w[2], w[3]);
    });
    if (!walked)
        return 0;
    // This branch scales by the mask's dimension rather than the test image's.
    const int n = mask->GetDimension() < 4 ? mask->GetDimension() : 4;
    for (int i = 0; i < n; ++i)
        V *= m_fSamplingPhysical[i];
    return V;
}

float kvrMetricMIConstraint::GetWeightedLocalVolumeChanges(float jacobian)
{
    const float sigma = m_fStandardDeviationTest;
    if (!(sigma > 0.0f) || !std::isfinite(sigma))
        return 0.0f; // no tolerance: the term is off
    if (!(jacobian > 0.0f) || !std::isfinite(jacobian))
        return -std::numeric_limits<float>::infinity(); // folding or unbounded change
    // exp(|log J|) equals max(J, 1/J), so shrinking and growing by the same factor cost the same.
    // Example: J = 0.8 gives c = 0.25. With sigma 0.1, c is at least 2 sigma, so the result is
    // -0.0625 / 0.01 = -6.25.
    const float c = std::exp(kvr::abs(std::log(jacobian))) - 1.0f;
    if (sigma > c)
        return 0.0f;
    if (2.0f * sigma > c)
        return -c / sigma;
    return -(c * c) / (sigma * sigma);
}

float kvrMetricMIConstraint::GetWeightedVolumeChangesFromTest(float& count, kvrTransformBase* first,
                                                              kvrTransformBase* second, kvrImageDataT<short>* mask,
                                                              float fromX, float toX, float fromY, float toY,
                                                              float fromZ, float toZ, float fromT, float toT)
{
    float S = 0.0f;
    // count is cleared first, so every early return leaves it at 0.
    count = 0.0f;
    if (mask == nullptr || mask->IsEmpty())
        return 0.0f;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(mask);
    const float from[4] = {fromX, fromY, fromZ, fromT};
    const float to[4] = {toX, toY, toZ, toT};
    const bool walked = WalkWorldBox(from, to, m_fSamplingPhysical, [&](const float* p) {
        // Only an interpolated value of exactly 0 is skipped. A fractional border value counts as
        // a whole point.
        if (model.GetPixelFloatValueWithCheckByWorld(p[0], p[1], p[2], p[3]) == 0)
            return;
        float J = 1.0f;
        float jacobian[16];
        // When a transformation gives no Jacobian at a point, its factor stays 1. The determinant
        // is taken of the 3x3 block of the row-major 4x4 matrix.
        if (first != nullptr && first->GetJacobianMatrixWorld(p, jacobian))
            J *= kvr::DeterminentMatrix3D(jacobian, 4);
        if (second != nullptr)
        {
            // The second transformation applies after the first: its Jacobian
            // at the point the first maps to (at the point itself alone).
            float q[4] = {p[0], p[1], p[2], p[3]};
            if (first != nullptr)
                first->TransformWorldToWorld(p, q);
            if (second->GetJacobianMatrixWorld(q, jacobian))
                J *= kvr::DeterminentMatrix3D(jacobian, 4);
        }
        // A single folding point makes S minus infinity, and it stays so for the rest of the walk.
        S += GetWeightedLocalVolumeChanges(J);
        count += 1.0f;
    });
    if (!walked)
    {
        // A refused box reports neither points nor a penalty.
        count = 0.0f;
        return 0.0f;
    }
    return S;
}

// Plain stores. Of these, the two standard deviations and the reference-volume mask feed the
// evaluations above. The weights, the origin volume, the test-volume mask and the regridding
// transformation are kept for the caller that combines the penalties.
void kvrMetricMIConstraint::SetWeightingVolumeFromRef(float weight) { m_fWeightingVolumeFromRef = weight; }
float kvrMetricMIConstraint::GetWeightingVolumeFromRef() { return m_fWeightingVolumeFromRef; }
void kvrMetricMIConstraint::SetVolumeFromRefOrigin(float volume) { m_fVolumeFromRefOrigin = volume; }
float kvrMetricMIConstraint::GetVolumeFromRefOrigin() { return m_fVolumeFromRefOrigin; }
void kvrMetricMIConstraint::SetStandardDeviationRef(float sigma) { m_fStandardDeviationRef = sigma; }
float kvrMetricMIConstraint::GetStandardDeviationRef() { return m_fStandardDeviationRef; }
void kvrMetricMIConstraint::SetMaskImageForRefVolume(kvrImageDataT<short>* mask) { m_pMaskImageForRefVolume = mask; }
kvrImageDataT<short>* kvrMetricMIConstraint::GetMaskImageForRefVolume() { return m_pMaskImageForRefVolume; }
void kvrMetricMIConstraint::SetWeightingVolumeFromTest(float weight) { m_fWeightingVolumeFromTest = weight; }
float kvrMetricMIConstraint::GetWeightingVolumeFromTest() { return m_fWeightingVolumeFromTest; }
void kvrMetricMIConstraint::SetStandardDeviationTest(float sigma) { m_fStandardDeviationTest = sigma; }
float kvrMetricMIConstraint::GetStandardDeviationTest() { return m_fStandardDeviationTest; }
void kvrMetricMIConstraint::SetRegriddingdTransform(kvrTransformBase* transform) { m_pRegriddingdTransform = transform; }
kvrTransformBase* kvrMetricMIConstraint::GetRegriddingdTransform() { return m_pRegriddingdTransform; }
void kvrMetricMIConstraint::SetMaskImageForTestVolume(kvrImageDataT<short>* mask) { m_pMaskImageForTestVolume = mask; }
kvrImageDataT<short>* kvrMetricMIConstraint::GetMaskImageForTestVolume() { return m_pMaskImageForTestVolume; }
