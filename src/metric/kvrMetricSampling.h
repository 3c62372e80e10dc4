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

// Largest number of steps a sampling walk takes along one axis.
const double kMaxWalkSteps = 1.0e8;

// True when a walk along one axis, a float position from `from` while it is
// at most `to`, advanced by `step`, ends after a sane number of steps: the
// bounds are finite, the step is positive and finite, and it moves the
// position everywhere between the bounds (a step the coordinate would absorb
// never ends the walk). An empty range (to < from) is walkable.
bool WalkableAxis(float from, float to, float step);
} // namespace kvr
