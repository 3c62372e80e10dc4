/*
 * Combines the matrix mutual-information metric of the main image pair with the further pairs that
 * kvrMetricMultiImageBase builds and evaluates. Every setter that changes the main images, masks,
 * transformation or spacing raises the base's rebuild flag, and each evaluation first lets
 * OtherImageMetricsReady rebuild the pair metrics from a prototype copied from this metric. The
 * value and the analytic gradient take the pairs' weighted sums from the base, add the main pair's
 * term with weight 1 (times its sample count under sample weighting) and divide by the total
 * weight. Gradients that are not analytic go through finite differences instead.
 */
#include "kvrMetricMIMultiImage.h"

#include <iostream>

#include "kvrGradientBase.h"
#include "kvrTransformMatrix.h"
#include "kvrTransformUtils.h"
#include "kvrUtil.h"

kvrMetricMIMultiImage::kvrMetricMIMultiImage() { SetMultiMetricBase(); }

kvrMetricMIMultiImage::~kvrMetricMIMultiImage() {}

std::string kvrMetricMIMultiImage::GetMetricType() const
{
    return kvrMetricMIMatrix::GetMetricType() + "_" + kvrMetricMultiImageBase::GetMetricType();
}

void kvrMetricMIMultiImage::SetMultiMetricBase()
{
    m_pMultiMetricBase = this;
    // The qualified call copies only the kvrMetricMIMatrix state into the prototype and bypasses
    // this class's virtual CloneTo, which would also copy the pair set; UpdateOtherImageMetric
    // calls this again before every rebuild, so the pairs follow the main metric's current
    // settings.
    kvrMetricBase* prototype = m_pMetricPrototype;
    kvrMetricMIMatrix::CloneTo(prototype);
    m_pMetricPrototype = prototype;
    m_pMetricPrototype->InitMetricImages();
}

bool kvrMetricMIMultiImage::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    const bool ok = kvrMetricMIBase::SetImage(test, ref);
    // The flag is raised even when the setter fails, so the next evaluation rebuilds the pairs
    // from whatever the main metric now holds.
    SetNeedToUpdateOtherImageMetric(true);
    return ok;
}

bool kvrMetricMIMultiImage::SetMaskImage(kvrImageDataT<short>* maskTest, kvrImageDataT<short>* maskRef)
{
    const bool ok = kvrMetricBase::SetMaskImage(maskTest, maskRef);
    SetNeedToUpdateOtherImageMetric(true);
    return ok;
}

bool kvrMetricMIMultiImage::SetTransform(kvrTransformBase* transform)
{
    const bool ok = kvrMetricBase::SetTransform(transform);
    SetNeedToUpdateOtherImageMetric(true);
    return ok;
}

bool kvrMetricMIMultiImage::SetSamplingPhysical(float x, float y, float z, float t)
{
    float before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = m_fSamplingPhysical[i];
    const bool ok = kvrMetricBase::SetSamplingPhysical(x, y, z, t);
    // The preparation of the main test grid re-applies the same spacing
    // after every resampling: only a new spacing makes new pair grids.
    for (int i = 0; i < 4; ++i)
        if (m_fSamplingPhysical[i] != before[i])
            SetNeedToUpdateOtherImageMetric(true);
    return ok;
}

kvrMetricBase* kvrMetricMIMultiImage::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricMIMultiImage();
    kvrMetricMIMatrix::CloneTo(target);
    // A target of another kind, or this object itself, gets only the matrix-metric state; the
    // static_cast below is reached only for targets whose type string contains this metric's type.
    if (target == this || target->GetMetricType().find(GetMetricType()) == std::string::npos)
        return target;
    kvrMetricMultiImageBase* mixin = static_cast<kvrMetricMIMultiImage*>(target);
    kvrMetricMultiImageBase::CloneTo(mixin);
    return target;
}

int kvrMetricMIMultiImage::GetValue(long double& value)
{
    value = 0;
    // When the pairs cannot be rebuilt, the value stays 0 and the returned weight of 0 tells the
    // caller nothing was evaluated.
    if (!OtherImageMetricsReady())
        return 0;
    // Example with sample weighting: one pair with v = 0.5, k = 100, w = 2 gives 100 and W = 200;
    // a main pair with vm = 0.8, km = 300 adds 240 and 300, so the result is 340 / 500 = 0.68 and
    // the return is 500.
    float W = AddWeightedMetricValueOfOtherImages(value);
    long double vm = 0;
    const int km = kvrMetricMIMatrix::GetValue(vm);
    if (m_bNormalizedWithNumberSamplePoint)
    {
        value += vm * km;
        W += km;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t basic metric: weighted MI " << vm << ", weight 1 x " << km << "\n";
    }
    else
    {
        value += vm;
        W += 1;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t basic metric: weighted MI " << vm << ", weight 1\n";
    }
    // W is 0 only when no sample or weight counted anywhere; the undivided sum is then returned
    // with a weight of 0.
    if (W > 0)
        value /= W;
    if (glbVerboseOutput > 1)
        std::cout << "debug: -------- metric weighted MI " << value << " \n";
    return static_cast<int>(W);
}

bool kvrMetricMIMultiImage::GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value,
                                                               int& count, kvrTransformBase* differential)
{
    if (derivative == nullptr || !kvr::IsAffTransform(derivative))
    {
        std::cerr << "error: derivative transform object in get derivative and value\n";
        return false;
    }
    // The analytic gradient is the one of the twelve matrix entries, which
    // only a matrix transformation has as its parameters. Another affine
    // parametrisation (angles, scalings, skews, translations) takes the
    // metric interface's differences of the weighted mean value.
    // Plain bin counts take those differences too (their analytic
    // derivative is zero), with the parameters put back exactly so that the
    // value is the one at the caller's parameters.
    if (kvr::IsExactlyAffTransform(derivative) && !kvr::ParzenOnReference(m_iPDFType))
    {
        // The steps go through this object's virtual GetValue, so each difference is of the whole
        // weighted mean, not of the main pair alone.
        if (!derivative->ComputeDeltaCostKeepingParameters(this, differential))
            return false;
        count = GetValue(value);
        return count > 0;
    }
    // A derivative that is not a kvrTransformMatrix, or a metric whose own transformation is not
    // one, has no analytic gradient here.
    if (kvr::IsExactlyAffTransform(derivative) &&
        (dynamic_cast<kvrTransformMatrix*>(derivative) == nullptr ||
         (m_pTransform != nullptr && dynamic_cast<kvrTransformMatrix*>(m_pTransform) == nullptr)))
        return kvrMetricBase::GetValueAndDeltaCostFromDerivative(derivative, value, count, differential);
    if (!OtherImageMetricsReady())
        return false;
    // value, count and the derivative's parameters are cleared because the pair helper adds onto
    // all three instead of overwriting them.
    value = 0;
    count = 0;
    derivative->SetTransformPara(0);
    float W = AddWeightedMetricValueAndDeltaCostFromDerivativeOfOtherImages(derivative, value, count, differential);
    if (W <= 0)
        return false;
    // The main gradient goes into a clone so that derivative keeps the pairs' weighted sum until
    // the main term, with its weight, is added.
    kvrTransformBase* copy = nullptr;
    derivative->CloneTo(copy);
    kvrGradientBase* scratch = static_cast<kvrGradientBase*>(copy);
    long double vm = 0;
    int km = 0;
    // A main pair without samples adds nothing (its derivative object would
    // still hold the pairs' sum).
    if (!kvrMetricMIMatrix::GetValueAndDeltaCostFromDerivative(scratch, vm, km, differential))
    {
        scratch->SetTransformPara(0);
        vm = 0;
        km = 0;
    }
    if (m_bNormalizedWithNumberSamplePoint)
    {
        // Scaling by km gives the main gradient the same weight as its value in W.
        scratch->Multiply(static_cast<float>(km));
        derivative->Add(scratch);
        value += vm * km;
        W += km;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t  basic metric: weighted MI " << vm << ", weight 1 x " << km << "\n";
    }
    else
    {
        derivative->Add(scratch);
        value += vm;
        W += 1;
        if (glbVerboseOutput > 1)
            std::cout << "debug: \t\t basic metric: weighted MI " << vm << ", weight 1\n";
    }
    count += km;
    if (W > 0)
    {
        value /= W;
        // The gradient is divided by the same W as the value, so it stays the derivative of the
        // returned mean.
        derivative->Multiply(1.0f / W);
    }
    if (glbVerboseOutput > 1)
        std::cout << "debug: -------- metric weighted MI " << value << " \n";
    delete copy;
    return true;
}
