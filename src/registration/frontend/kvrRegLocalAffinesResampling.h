#pragma once
// Resampling operations around locally affine registration: freezing local
// affines (and a further transformation) into a displacement field, the mean
// displacement of a chain of transformations over a grid, and moving the
// target side of a registration record through a pre-alignment.

#include "kvrImageDataT.h"

class kvrRegistrationStruct;
class kvrTransformBase;
class kvrTransformFields;
class kvrTransformLocalAffines;

namespace kvr {

// A new displacement field (owned by the caller) on exactly the grid of
// `grid` (dimension, sizes, spacing and orientation; the pixels are not read):
// each grid point q gets r - q, with p = the blend of `localAffines` at q
// (LocalTransformWorldToWorld, without its global affine; q when null) and
// r = pre(p) (p when pre is null). The components x, y and z are filled; in
// 4-D the t component stays 0.
//
// Box: with both corners given and worldTo[0] > worldFrom[0], the corners are
// taken to grid indices (rounded, saturating, ordered per axis) and only the
// points strictly between them on every axis of the grid get displacements;
// the others get 0.
//
// Null for a null grid; null with an "error: " line for a grid that is not
// 2-, 3- or 4-D or cannot be allocated, or local affines that have regions to
// blend but no distance maps yet.
kvrTransformFields* RegriddingLocalAffines(kvrTransformBase* pre, kvrTransformLocalAffines* localAffines,
                                           kvrImageDataT<short>* grid, float* worldFrom, float* worldTo);

// Mean distance (mm) by which the chain list[0..n-1] (applied in order, null
// entries skipped) moves the points of `grid` (t outermost, x fastest), over
// the points that count:
//  - from / to (four grid indices each, may be null): an axis whose bound is
//    positive excludes the points below from[a] / above to[a]; 0 or less
//    leaves the axis open;
//  - mask (at the grid point) and refMask (at the mapped point), each may be
//    null: a point counts only where it lies inside the mask and the mask's
//    voxel nearest to it is non-zero. Masks are read at rounded indices inside
//    them, index 0 on the axes a mask does not have. A mask without pixels
//    does not restrict.
// 0 when grid or list is null, n < 1 or no point counts. The sum is kept in
// extended precision; the distance spans all four coordinates.
float ComputeAverageDisplacement(kvrImageDataT<short>* grid, int* from, int* to, kvrImageDataT<short>* mask,
                                 const kvrTransformBase* const* list, int n, kvrImageDataT<short>* refMask);

// Moves the target side of the record through pre, onto the target's grid
// enlarged (never shrunk) to cover the source's extent: every local region
// image (nearest voxel), the target (linear; pImageTestCopy keeps the
// result) and, when both it and pImageTestMaskCopy exist, the target mask
// (nearest voxel), all with background 0. When pre is an affine
// transformation ("AFF") whose matrix has an inverse, the region of interest
// (target voxels; when set) and the locally affine fixed box (world mm; when
// its lower x is below its upper x) are replaced by the boxes that bound
// their corners mapped through the inverse of pre; otherwise they are kept,
// with a "warning: " line. Then pre is deleted and set to null. True.
//
// Nothing happens, true, for a null pre. Without target or source pixels or
// without pImageTestCopy: a line on standard output, false, the record
// unchanged and pre left to the caller. Region images without pixels stay as
// they are. ROI bounds are truncated toward zero, saturating, after a value
// within 1e-3 of a whole number is taken as that number.
bool RegLocalAffinesBackwardTransformAllTestImages(kvrRegistrationStruct& record, kvrTransformBase*& pre);

}  // namespace kvr
