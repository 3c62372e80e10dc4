/*
 * Holds a metric whose value, local-value and per-control-point difference operations all report
 * failure, so it yields no value of its own. The parts that do work are construction, copying, the
 * type string, the single-modality flag, image binding and the mapping of intensity-gradient
 * vectors. That mapping goes through the main transformation T and, when one is set, the
 * forward-composed transformation F. Each mapping copies its input vectors first, because `out`
 * may be the same array as `gradient`. The constructor points the free-form deformation mix-in
 * back at this object.
 */
#include "kvrMetricNV.h"

#include <iostream>

#include "kvrTransformBase.h"

namespace
{
const char* kTypeNV = "_NV_";
} // namespace

// The sigmas start at -1 and the constant at 0.02; nothing shown here reads them.
kvrMetricNV::kvrMetricNV() : m_fNVSigmaTest(-1), m_fNVSigmaRef(-1), m_fNVConstant(0.02f), m_bSingleModality(true)
{
    // The mix-in reaches the metric side of this object through m_pMetricBase, so this pointer
    // must be set before any mix-in call.
    SetFFDMetricBase();
}

kvrMetricNV::~kvrMetricNV() {}

void kvrMetricNV::SetFFDMetricBase() { m_pMetricBase = this; }

std::string kvrMetricNV::GetMetricType() const { return std::string(kTypeNV) + kvrMetricFFDBase::GetMetricType(); }

kvrMetricBase* kvrMetricNV::CloneTo(kvrMetricBase*& target)
{
    if (target == nullptr)
        target = new kvrMetricNV();
    // The metric-interface part is copied into any target; the further steps run only for a target
    // of this type.
    kvrMetricBase::CloneTo(target);
    // A type that contains this one's type string passes the check, because the string is "_NV_"
    // followed by the mix-in's part. A target that is this object itself is returned at once, with
    // nothing copied onto it.
    if (target == this || target->GetMetricType().find(GetMetricType()) == std::string::npos)
        return target;
    kvrMetricNV* t = static_cast<kvrMetricNV*>(target);
    kvrMetricFFDBase* mixin = t;
    kvrMetricFFDBase::CloneTo(mixin);
    t->SetSingleModality(m_bSingleModality);
    return target;
}

int kvrMetricNV::GetValue(long double& /*value*/) { return -1; }
int kvrMetricNV::GetValueByFFDGrid(long double& /*value*/, int* /*idx*/) { return -1; }
int kvrMetricNV::GetValueFromRegion(long double& /*value*/, float, float, float, float, float, float, float, float)
{
    return -1;
}
int kvrMetricNV::ComputeConstanceForFFDGradient() { return -1; }
int kvrMetricNV::GetDeltaCostFunctionForFFDGrid(float* /*delta*/, kvrTransformFFDBase* /*ffd*/, int* /*idx*/,
                                                kvrTransformFFDBase* /*step*/)
{
    return -1;
}
bool kvrMetricNV::ComputeSigmaFromImageIntensity() { return false; }
float kvrMetricNV::ComputeConsineThetaAndConfidenceFunction(float*, float*) { return -1.0f; }
std::string kvrMetricNV::GetPrintString() const { return ""; }
bool kvrMetricNV::SetMetricFromStream(std::ifstream& /*stream*/) { return false; }
void kvrMetricNV::SetSingleModality(bool single) { m_bSingleModality = single; }
bool kvrMetricNV::GetSingleModality() const { return m_bSingleModality; }

int kvrMetricNV::GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                                                   kvrTransformFFDBase* step, float* dir)
{
    std::cerr << "error: kvrMetricNV::GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector NOT implemented yet\n";
    // The result of the mix-in's general directional difference is passed on unchanged.
    return kvrMetricFFDBase::GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(delta, ffd, idx, step, dir);
}

bool kvrMetricNV::SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref)
{
    // The images stay bound even when the sigma step that follows fails, and that step always
    // returns false.
    if (!kvrMetricBase::SetImage(test, ref))
        return false;
    return ComputeSigmaFromImageIntensity();
}

void kvrMetricNV::InverseTransformIntensityGradientVector(float* gradient, float* out, float* point)
{
    // The transformations' gradient mappings clear `out` before reading
    // their input: in-place calls go through a copy.
    const float g[4] = {gradient[0], gradient[1], gradient[2], gradient[3]};
    // Without a transformation the vector passes through unchanged.
    if (m_pTransform == nullptr)
    {
        for (int i = 0; i < 4; ++i)
            out[i] = g[i];
        return;
    }
    if (m_pForwardComposedTransform == nullptr)
    {
        m_pTransform->InverseTransformIntensityGradientVector(g, out, point);
        return;
    }
    // The point F(point), where T is evaluated: q starts as a copy of point and is overwritten by
    // the mapping.
    float q[4] = {point[0], point[1], point[2], point[3]};
    m_pForwardComposedTransform->TransformWorldToWorld(point, q);
    m_pTransform->InverseTransformIntensityGradientVector(g, out, q);
    // T's result is copied out, so that F can read it while writing into `out`.
    const float mid[4] = {out[0], out[1], out[2], out[3]};
    m_pForwardComposedTransform->InverseTransformIntensityGradientVector(mid, out, point);
}

void kvrMetricNV::TransformIntensityGradientVectorTo(float* gradient, float* out, float* point)
{
    const float g[4] = {gradient[0], gradient[1], gradient[2], gradient[3]};
    if (m_pTransform == nullptr)
    {
        for (int i = 0; i < 4; ++i)
            out[i] = g[i];
    }
    else
        m_pTransform->TransformIntensityGradientVectorTo(g, out, point);
    if (m_pForwardComposedTransform == nullptr)
        return;
    // F is evaluated at F(point), not at the original point.
    float q[4] = {point[0], point[1], point[2], point[3]};
    m_pForwardComposedTransform->TransformWorldToWorld(point, q);
    const float mid[4] = {out[0], out[1], out[2], out[3]};
    m_pForwardComposedTransform->TransformIntensityGradientVectorTo(mid, out, q);
}
