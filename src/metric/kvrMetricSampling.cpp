#include "kvrMetricSampling.h"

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
} // namespace kvr
