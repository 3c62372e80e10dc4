/*
 * Scores how far the metric's transformation T is from being the square root of a deformation D.
 * GetValue steps through the test region on the image grid, maps each point once through D and
 * twice through T, and subtracts the squared per-axis gaps from a running sum. CloneTo copies the
 * base state and then shares the D pointer. The setter stores D without taking ownership, and the
 * destructor does not delete it.
 */
#include "kvrMetricSquareRootTransform.h"

#include <climits>
#include <iostream>

#include "kvrMetricSampling.h"
#include "kvrTransformBase.h"

namespace
{
// Returned by GetMetricType, which is how other code recognises this metric.
const char* kTypeSquareRoot = "_SquareRootTRANSFORM_";
} // namespace

kvrMetricSquareRootTransform::kvrMetricSquareRootTransform() : m_pDeformationToBeSquareRoot(nullptr) {}

kvrMetricSquareRootTransform::~kvrMetricSquareRootTransform() = default;

kvrMetricBase* kvrMetricSquareRootTransform::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricSquareRootTransform();
    // The base copies the common state first; only D is specific to this class.
    kvrMetricBase::CloneTo(target);
    // A target of another class receives only the base part.
    if (auto* t = dynamic_cast<kvrMetricSquareRootTransform*>(target))
        t->m_pDeformationToBeSquareRoot = m_pDeformationToBeSquareRoot;
    return target;
}

std::string kvrMetricSquareRootTransform::GetMetricType() const { return kTypeSquareRoot; }

void kvrMetricSquareRootTransform::SetDeformationToBeSquareRoot(kvrTransformBase* deformation)
{
    m_pDeformationToBeSquareRoot = deformation;
}

kvrTransformBase* kvrMetricSquareRootTransform::GetDeformationToBeSquareRoot() { return m_pDeformationToBeSquareRoot; }

int kvrMetricSquareRootTransform::GetValue(long double& value)
{
    // Set before the checks, so every early return leaves 0.
    value = 0;
    const kvrTransformBase* D = m_pDeformationToBeSquareRoot;
    const kvrTransformBase* T = m_pTransform;
    const kvrImageDataT<short>* test = m_pImageTest;
    if (D == nullptr || T == nullptr || test == nullptr)
        return 0;
    float from[4] = {0, 0, 0, 0};
    float to[4] = {0, 0, 0, 0};
    // The points compared are the region's own, inside the test image or not:
    // the image only gives their grid.
    if (!InnerRoiTest(from, to, false))
        return 0;
    const float step[4] = {m_fSamplingInterval[0], m_fSamplingInterval[1], m_fSamplingInterval[2],
                           m_fSamplingInterval[3]};
    for (int i = 0; i < 4; ++i)
    {
        // An unwalkable axis would make the float loops below never end or run too long.
        if (!kvr::WalkableAxis(from[i], to[i], step[i]))
        {
            std::cerr << "error: sampling region of the square-root metric can not be walked on axis " << i << "\n";
            return 0;
        }
    }
    // Axes at or above the metric's dimension are not compared.
    const int axes = m_iDimension < 4 ? m_iDimension : 4;
    const kvrImageInfo* grid = test->GetImageInfo();
    long double sum = 0;
    long long n = 0;
    for (float t = from[3]; t <= to[3]; t += step[3])
        for (float z = from[2]; z <= to[2]; z += step[2])
            for (float y = from[1]; y <= to[1]; y += step[1])
                for (float x = from[0]; x <= to[0]; x += step[0])
                {
                    float w[4] = {x, y, z, t};
                    grid->ImageToWorld(w);
                    float u[4] = {w[0], w[1], w[2], w[3]};
                    float m[4] = {w[0], w[1], w[2], w[3]};
                    D->TransformWorldToWorld(w, u);
                    // m = T(w); the next transform gives mm = T(T(w)).
                    T->TransformWorldToWorld(w, m);
                    float mm[4] = {m[0], m[1], m[2], m[3]};
                    T->TransformWorldToWorld(m, mm);
                    for (int i = 0; i < axes; ++i)
                    {
                        // For example, in 2-D with u = (3, 0) and mm = (1, 1), d is 2 and then -1,
                        // so the sum falls by 4 + 1 = 5.
                        const float d = u[i] - mm[i];
                        const float d2 = d * d;
                        sum -= d2;
                    }
                    ++n;
                }
    value = sum;
    // The sample count saturates at INT_MAX.
    return n < INT_MAX ? static_cast<int>(n) : INT_MAX;
}
