#pragma once
// Sampling spacing helpers of the metrics.

class kvrImageInfo;

namespace kvr
{
// Sampling values below 0 count pixels of the given grid: on each of the first
// `axes` axes (at most 4) a value -n becomes n times the grid's spacing on that
// axis; other values are left alone. False, with nothing changed, for a null
// argument.
bool ConvertSamplingPixelsToPhysical(float* sampling, const kvrImageInfo* geometry, int axes);
} // namespace kvr
