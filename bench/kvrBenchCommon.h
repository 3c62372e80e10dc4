#pragma once
// Shared set-up of the benchmark programs: the head volumes of the sample
// data, read once per program, and a metric prepared as the registration
// prepares it, with the timing loops of its value and gradient evaluations.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrTransformMatrix.h"

namespace kvrbench
{
// Path of a file of the head pair's folder of the sample data.
inline std::string HeadFile(const char* name) { return std::string(KVR_DATA_DIR) + "/head3d/" + name; }

// The known map from t1 world points to t1_moved world points; false when it
// cannot be read.
inline bool HeadKnownMap(kvrTransformMatrix& affine)
{
    std::ifstream in(HeadFile("t1_moved.truth.txt").c_str());
    std::string comment;
    std::getline(in, comment);
    float m[16];
    for (float& v : m)
        in >> v;
    return in && affine.SetTransformFromMatrix(m, nullptr, 1e-7f);
}

// A copy of image resampled by the linear model onto a 1 mm grid of the same
// extent; false when that fails.
inline bool CopyOnto1mmGrid(const kvrImageDataT<short>& image, kvrImageDataT<short>& fine)
{
    kvrImageDataT<short>* p = &fine;
    image.CloneTo(p);
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&fine);
    const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    return model.ResizeImage(spacing);
}

// The head pair: t1 (test) and t1_moved (reference), read once.
struct HeadPair
{
    kvrImageDataT<short> test;
    kvrImageDataT<short> ref;
    bool ok = false;
    HeadPair() { ok = kvr::OpenImage(&test, HeadFile("t1.nii.gz")) && kvr::OpenImage(&ref, HeadFile("t1_moved.nii.gz")); }
};

inline const HeadPair& HeadImages()
{
    static HeadPair pair;
    return pair;
}

// A metric of the head pair set up as the registration sets it up: its own
// copy of the test image, linear models, a matrix transformation and the
// given isotropic sampling spacing in mm, with the direct or the general loops.
template <class Metric>
struct HeadMetric
{
    kvrImageDataT<short> test;
    kvrImageModelingLinearT<short, float> model;
    kvrTransformMatrix transform;
    Metric metric;
    HeadMetric(float spacing, bool direct)
    {
        kvrImageDataT<short>* p = &test;
        HeadImages().test.CloneTo(p);
        metric.SetDirectSamplingEnabled(direct);
        metric.SetDimension(3);
        metric.SetImage(&test, const_cast<kvrImageDataT<short>*>(&HeadImages().ref));
        metric.SetImageModelingType(&model, &model);
        metric.SetTransform(&transform);
        metric.SetSamplingPhysical(spacing, spacing, spacing, 1.0f);
    }
};

// Skips the benchmark when the head pair cannot be read; true when it can.
inline bool HeadImagesReadable(benchmark::State& state)
{
    if (HeadImages().ok)
        return true;
    state.SkipWithError("head images not readable");
    return false;
}

// Times value evaluations; reports samples per second of wall time (the
// passes run on all threads; OMP_NUM_THREADS limits them) and the last value
// under the counter `valueName`.
template <class Metric>
void TimeValue(benchmark::State& state, Metric& metric, const char* valueName)
{
    long double v = 0;
    long long samples = 0;
    for (auto _ : state)
    {
        samples += metric.GetValue(v);
        benchmark::DoNotOptimize(v);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.counters[valueName] = static_cast<double>(v);
}

// Times value-and-gradient evaluations into derivative (and differential);
// reports samples per second.
template <class Metric>
void TimeValueAndGradient(benchmark::State& state, Metric& metric, kvrTransformMatrix& derivative,
                          kvrTransformMatrix* differential)
{
    long double v = 0;
    long long samples = 0;
    for (auto _ : state)
    {
        int n = 0;
        if (!metric.GetValueAndDeltaCostFromDerivative(&derivative, v, n, differential))
        {
            state.SkipWithError("gradient evaluation failed");
            break;
        }
        samples += n;
        benchmark::DoNotOptimize(v);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
} // namespace kvrbench
