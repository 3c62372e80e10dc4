/*
 * Derives powers, roots and velocity conversions of the source transformation in m_pTransform and
 * writes them into this object's component images, on the grid that InitTransformFieldImage sets
 * up in the first component. Powers come from ConcatenateTransformsByExponent, which composes a
 * field with itself once per step. Roots come from repeated calls of the inherited Evaluate, and
 * the velocity conversions add a scaling by a power of two. Methods that point m_pTransform at a
 * local field set it back before returning, because that field is destroyed at return.
 */
#include "kvrTransformFieldLogEuclidean.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "kvrConsole.h"

namespace
{
// 2^e in single precision, through the exponential and the logarithm.
float PowerOfTwo(int e) { return std::exp(static_cast<float>(e) * std::log(2.0f)); }
} // namespace

// The step count starts at 8 and is only stored, read back and cloned here.
kvrTransformFieldLogEuclidean::kvrTransformFieldLogEuclidean() : m_eK(8) {}

kvrTransformFieldLogEuclidean::~kvrTransformFieldLogEuclidean() = default;

kvrTransformBase* kvrTransformFieldLogEuclidean::CloneTo(kvrTransformBase*& target) const
{
    // A target allocated here is deleted again when the square-root part cannot be cloned; a
    // target supplied by the caller is not.
    const bool created = (target == nullptr);
    if (created)
        target = new kvrTransformFieldLogEuclidean();
    if (kvrTransformIterateSquareRoot::CloneTo(target) == nullptr)
    {
        if (created)
        {
            delete target;
            target = nullptr;
        }
        return nullptr;
    }
    // A target of another type gets no step count.
    if (auto* log = dynamic_cast<kvrTransformFieldLogEuclidean*>(target))
        log->m_eK = m_eK;
    return target;
}

bool kvrTransformFieldLogEuclidean::SeteK(int k)
{
    if (k <= 0)
        return false;
    m_eK = k;
    return true;
}

int kvrTransformFieldLogEuclidean::GeteK() const { return m_eK; }

kvrTransformFields* kvrTransformFieldLogEuclidean::ConcatenateTransformsByExponent(const kvrTransformBase* T, int k,
                                                                                  const kvrImageInfo* grid)
{
    if (T == nullptr || grid == nullptr || k < 1)
        return nullptr;
    float extent[4] = {0, 0, 0, 0};
    grid->GetExtent(extent);
    const kvrTransformBase* power = T;
    kvrTransformFields* previous = nullptr;
    for (int i = 0; i < k; ++i)
    {
        // Each pass composes the current power with itself: for k = 3 the passes give T^2, T^4 and
        // T^8.
        const kvrTransformBase* pair[2] = {power, power};
        kvrTransformFields* next = kvrTransformFields::ConcatenateTransforms(pair, 2, grid->iDimension, grid->fSpacing,
                                                                            extent, nullptr, nullptr, grid);
        // The previous field is freed only after the next one is built from it; T itself is never
        // freed.
        delete previous;
        if (next == nullptr)
            return nullptr;
        previous = next;
        power = next;
    }
    return previous;
}

bool kvrTransformFieldLogEuclidean::SampleSource()
{
    if (!InitTransformFieldImage())
        return false;
    // Copied by value because sampling rebuilds the images this info belongs to.
    const kvrImageInfo grid = *m_imgTransformField[0].GetImageInfo();
    return ConvertTransformToField(m_pTransform, &grid);
}

bool kvrTransformFieldLogEuclidean::EvaluateLogarithm(int /*n*/) { return SampleSource(); }

bool kvrTransformFieldLogEuclidean::EvaluateExponentiation(int /*n*/) { return SampleSource(); }

bool kvrTransformFieldLogEuclidean::SquareSource(int n)
{
    if (n < 1 || !InitTransformFieldImage())
        return false;
    const kvrImageInfo grid = *m_imgTransformField[0].GetImageInfo();
    std::unique_ptr<kvrTransformFields> power(ConcatenateTransformsByExponent(m_pTransform, n, &grid));
    if (!power)
        return false;
    kvrImageDataT<float>* images = power->GetTransformFieldImages();
    // The components are assigned into this object before power, which owns them, is destroyed; z
    // is read only from three dimensions on.
    return CloneTransformFieldsFromImages(&images[0], &images[1], &images[2]);
}

bool kvrTransformFieldLogEuclidean::EvaluateSquaring(int n) { return SquareSource(n); }

bool kvrTransformFieldLogEuclidean::EvaluateSquareRoot(int n)
{
    if (n <= 0)
        return false;
    kvrTransformBase* const source = m_pTransform;
    // The previous pass's root, the source of the next pass: only the field
    // part of this object is copied into it.
    std::unique_ptr<kvrTransformFields> root(new kvrTransformFields());
    for (int i = 0; i < n; ++i)
    {
        if (!Evaluate())
        {
            m_pTransform = source;
            std::cerr << "error: compute square root transformation (1/2)^" << (i + 1) << " of (1/2)^" << n << "\n";
            return false;
        }
        if (glbVerboseOutput > 0)
            std::cout << "success: compute square root transformation (1/2)^" << (i + 1) << " of (1/2)^" << n
                      << "\n";
        if (i + 1 == n)
            break;
        // Only the field part is copied into root, through the base-class CloneTo, and root
        // becomes the next source: for n = 2 the passes give F^(1/2), then F^(1/4).
        kvrTransformBase* copy = root.get();
        if (kvrTransformFields::CloneTo(copy) == nullptr)
        {
            m_pTransform = source;
            std::cerr << "error: compute square root transformation (1/2)^" << (i + 1) << " of (1/2)^" << n << "\n";
            return false;
        }
        m_pTransform = root.get();
    }
    m_pTransform = source;
    return true;
}

bool kvrTransformFieldLogEuclidean::EvaluateVelocityToTransformation(int n, int k, bool scaled)
{
    if (k < 1 || !InitTransformFieldImage())
        return false;
    if (scaled)
        return SquareSource(n);
    const kvrImageInfo grid = *m_imgTransformField[0].GetImageInfo();
    std::unique_ptr<kvrTransformFields> velocity(new kvrTransformFields());
    if (!velocity->ConvertTransformToField(m_pTransform, &grid))
        return false;
    // For k = 3 the sampled velocity is scaled by 1/8.
    velocity->Multiply(1.0f / PowerOfTwo(k));
    kvrTransformBase* const source = m_pTransform;
    m_pTransform = velocity.get();
    const bool ok = SquareSource(n);
    m_pTransform = source;
    return ok;
}

bool kvrTransformFieldLogEuclidean::EvaluateVelocityToTransformation(int n, bool scaled)
{
    return EvaluateVelocityToTransformation(n, n, scaled);
}

bool kvrTransformFieldLogEuclidean::EvaluateTransformationToVelocity(int n, bool unscaled)
{
    if (!EvaluateSquareRoot(n))
        return false;
    // For n = 4 the displacement of the 16th root is multiplied by 16.
    if (!unscaled)
        Multiply(PowerOfTwo(n));
    return true;
}
