#pragma once
// Moving 16-bit images through a chain of transformations applied in list
// order (null entries skipped, an empty list is the identity): backward
// resampling with a nearest-voxel, linear or cubic B-spline model, forward
// nearest-voxel mapping, forward splatting with cubic B-spline weights, the
// filling of voxels that splatting left empty, and the volume of a mask
// resampled to a given spacing.
//
// The output grids are the callers': these functions write pixels and never
// change an image's geometry. Values are stored into 16 bits saturating; NaN
// stores 0.

#include "kvrImageDataT.h"
#include "kvrImageModelingBaseT.h"
#include "kvrTransformBase.h"

namespace kvr {

// Resamples `source` onto the grid of `output`: each output voxel's world
// point is mapped through the list into the source. Inside the source the
// model's value is rounded (halves away from zero); outside, the background
// when `useBackground` is set, else the nearest border voxel. Codes: 0 nearest
// voxel, 1 linear, 3 cubic B-spline; other codes are reported and
// interpolate linearly. False, after an "error: " line and with `output`
// untouched, when an image has no pixels or when code 3 cannot compute the
// B-spline coefficients of the source (not 2-D or 3-D, or no memory for them).
bool BackwardTransformImageByList(kvrImageDataT<short>* output, kvrImageDataT<short>* source,
                                  const kvrTransformBase* const* list, int count, int code, bool useBackground,
                                  short background);

// Forward nearest-voxel mapping: every output voxel starts as `empty`; each
// output voxel's world point p, mapped through the list, falls on the output
// voxel r (rounded indices), which gets model A's value at p (truncated toward
// zero). Model B is not used.
void ForwardNearestTransformImageByList(const kvrImageModelingBaseT<short, float>* modelA,
                                        const kvrImageModelingBaseT<short, float>* modelB,
                                        kvrImageDataT<short>* output, const kvrTransformBase* const* list,
                                        int count, int empty);

// Forward splatting: each source voxel is mapped through the list onto the
// output grid and spread over the 4 x 4 x 4 output voxels around its arrival
// point with cubic B-spline weights; each output voxel gets the weighted mean
// (rounded, clamped into the source's range) or keeps `empty` when it
// received no weight.
void ForwardBSplineTransformImageByList(const kvrImageDataT<short>* source, kvrImageDataT<short>* output,
                                        const kvrTransformBase* const* list, int count, int empty);

// Fills the voxels of time index 0 equal to `empty` from the inverse-distance
// weighted mean of their non-empty neighbours in growing boxes (half-widths
// 1, 2, 4, ... below `limit`), sweeping outward from the middle; voxels still
// empty afterwards, and empty voxels of later frames, get `final`. Both values
// are taken as 16-bit values (saturating).
void FillEmptyVoxelByMean3D(kvrImageDataT<short>* image, int empty, int limit, int final);

// Fills voxel (x, y, z, 0) when it equals `empty`: the inverse-distance mean
// of the non-empty voxels in the box of half-width h around it (clamped to the
// grid, both ends included), h = 1, 2, 4, ... below `limit`.
void __FillEmptyVoxelByLinearMean3D(kvrImageDataT<short>* image, int empty, int limit, int x, int y, int z);

// Volume in cubic millimetres of `mask` (0 and 1; other values weight it)
// resampled linearly to the spacing (sx, sy, sz). 0 for a missing mask or one
// without pixels; 0 with an "error: " line for a spacing that is not positive
// and finite or a grid too large to index.
float GetMaskImageVolumeByResample(const kvrImageDataT<short>* mask, float sx, float sy, float sz);

}  // namespace kvr
