#pragma once

#include <fstream>
#include <string>

#include "kvrMetricBase.h"
#include "kvrMetricFFDBase.h"

// The interface of a metric comparing the directions of the intensity-gradient
// vectors of the test and reference images under a free-form deformation:
// local values per control point, per-control-point differences, a
// single-modality switch, the mapping of gradient vectors through the
// transformation and an intensity sigma. Only set-up, copying, type, flag and
// gradient-vector mapping do work; the value and difference operations report
// failure (-1, or false), so the metric yields no value.
class kvrMetricNV : public kvrMetricBase, public kvrMetricFFDBase
{
public:
    kvrMetricNV();
    ~kvrMetricNV() override;

    kvrMetricBase* CloneTo(kvrMetricBase*& target) override;
    using kvrMetricFFDBase::CloneTo;
    std::string GetMetricType() const override; // "_NV_" + "_FFD_"
    int GetValue(long double& value) override;  // -1
    // Binds the images (kept), then returns ComputeSigmaFromImageIntensity().
    bool SetImage(kvrImageDataT<short>* test, kvrImageDataT<short>* ref) override;
    std::string GetPrintString() const override;           // ""
    bool SetMetricFromStream(std::ifstream& stream) override; // false

    int GetValueByFFDGrid(long double& value, int* idx) override; // -1
    virtual int GetValueFromRegion(long double& value, float fromX, float toX, float fromY, float toY, float fromZ,
                                   float toZ, float fromT, float toT); // -1
    int ComputeConstanceForFFDGradient() override;                     // -1
    int GetDeltaCostFunctionForFFDGrid(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                       kvrTransformFFDBase* step) override; // -1
    // Reports that it is not implemented, then runs the mix-in's directional
    // difference.
    int GetDeltaCostFunctionForFFDGridOnFFDPhysicalVector(float* delta, kvrTransformFFDBase* ffd, int* idx,
                                                          kvrTransformFFDBase* step, float* dir) override;
    virtual void SetSingleModality(bool single);
    virtual bool GetSingleModality() const;
    void SetFFDMetricBase() override;
    // Through the transformation T, and the forward-composed F when set
    // (pulled back through F at `point` after T at F(point)). `out` may be
    // `gradient`.
    virtual void InverseTransformIntensityGradientVector(float* gradient, float* out, float* point);
    // Through T at `point`, then through F at F(point) when set. `out` may be
    // `gradient`.
    virtual void TransformIntensityGradientVectorTo(float* gradient, float* out, float* point);
    virtual bool ComputeSigmaFromImageIntensity();                      // false
    virtual float ComputeConsineThetaAndConfidenceFunction(float*, float*); // -1

protected:
    kvrImageDataT<float> m_imgNVWork[4];
    float m_fNVSigmaTest;
    float m_fNVSigmaRef;
    float m_fNVConstant;
    bool m_bSingleModality;
};
