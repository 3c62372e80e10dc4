#include "kvrMetricSampling.h"

#include <cmath>

#include "kvrImageInfo.h"

namespace kvr
{
bool ConvertSamplingPixelsToPhysical(float* sampling, const kvrImageInfo* geometry, int axes)
{
    if (sampling == nullptr || geometry == nullptr)
        return false;
    if (axes > 4)
        axes = 4;
    for (int i = 0; i < axes; ++i)
        if (sampling[i] < 0.0f)
            sampling[i] = -sampling[i] * geometry->fSpacing[i];
    return true;
}

bool WalkableAxis(float from, float to, float step)
{
    if (!std::isfinite(from) || !std::isfinite(to) || !(step > 0.0f) || !std::isfinite(step))
        return false;
    if (to < from)
        return true;
    if (!((static_cast<double>(to) - from) / step < kMaxWalkSteps))
        return false;
    // The float position must advance at both ends; between them its
    // magnitude, and so its rounding, is no larger.
    return from + step > from && to + step > to;
}
} // namespace kvr
