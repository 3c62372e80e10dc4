#pragma once
// The geometry of a single slice as its header lays it, shared by what
// decides how two images relate (kvrImagePairRelation) and what registers
// slices in their planes (kvrTargetCentredWorld): whether an image is one
// slice, whether it is stored on its side, the slice laid flat, and whether
// a header places its image anywhere at all (NoPlacement).
#include "kvrImageInfo.h"

class kvrSliceGeometry {
 public:
  // A 2-D image, or a 3-D image of one slice.
  static bool IsSingleSlice(const kvrImageInfo& info);
  // A 3-D image of one slice stored with its single voxel along its first or
  // second grid axis (as a slice cut across x or y of a volume keeps it).
  static bool LiesOnItsSide(const kvrImageInfo& info);
  // Whether one of `a` and `b` is a 2-D image and the other a 3-D image of
  // several slices in one frame (a slab or a volume): the 2-D image is then
  // the volume of one slice (N x M x 1) its file stores, and runs as that
  // one does.
  static bool FlatBesideSlices(const kvrImageInfo& a, const kvrImageInfo& b);
  // `info` laid flat: its single voxel along the third grid axis, the two
  // other axes in their order before it (sizes, spacings, grid-to-world
  // columns), every voxel where it was in the world and the pixels read in
  // the same order; any other grid as it is.
  static kvrImageInfo LaidFlat(const kvrImageInfo& info);
  // The length of grid column `c` of the header (mm a voxel along it).
  static double ColumnLength(const kvrImageInfo& info, int c);
  // Whether each of the header's first `axes` grid columns has a positive
  // finite length and lies along the world axis of its number (column c
  // along world axis c), either sign, within kAxisTolerance radians.
  static bool AlongTheWorldsAxes(const kvrImageInfo& info, int axes);
  // Whether the header places the image nowhere, however a converter writes
  // that: a file that says so (WrittenWithoutPlacement), or grid axes along
  // the world's axes in their order (column c along world axis c), each of
  // either sign (ITK's negated x and y), within kAxisTolerance radians, of
  // any positive finite sizes, with the first voxel within half a voxel of
  // the origin along each world axis (along z of a 2-D image, half its
  // smaller pixel), as converters that put the first pixel's corner at the
  // origin leave it. Judged on the grid as stored (a slice on its side
  // before it is laid flat).
  static bool NoPlacement(const kvrImageInfo& info);
  // Whether the header was read from a NIfTI-1 file with qform and sform
  // codes 0 (no placement written; readers each place such a file by their
  // own rule).
  static bool FormCodesZero(const kvrImageInfo& info);
  // Whether the file says it places the image nowhere: a NIfTI-1 file with
  // form codes 0 (FormCodesZero), or a GIPL file without an orientation
  // matrix (kvrImageInfo::bGiplWithoutMatrix).
  static bool WrittenWithoutPlacement(const kvrImageInfo& info);
  // Whether the header is a step from one with no placement: its axes along
  // the world's axes in any order, each of either sign (within
  // kNearAxisTolerance radians: just past a picture's kAxisTolerance, as a
  // tiny shear or turn leaves them), and its first voxel within kNearPixels voxels
  // (or kNearMm, whichever is more) of the origin along each world axis, as
  // a converter that counts pixels from 1, or transposes the axes, leaves
  // it; false for a header with no placement. A slice acquired in the world
  // has its first pixel half its field away.
  static bool NearNoPlacement(const kvrImageInfo& info);
  static constexpr double kNearPixels = 2.0;
  static constexpr double kNearMm = 2.0;
  // About a degree (its sine).
  static constexpr double kNearAxisTolerance = 0.0175;
  // The grid axes within this (radians) of the world's are the world's: a
  // float header's rounding and a converter's noise.
  static constexpr double kAxisTolerance = 1e-5;

  // An image of a few slices: a 3-D image of two or more voxels along each
  // of at least two grid axes whose thinnest axis (of two or more voxels)
  // spans, voxels times their length, at most a quarter of each other such
  // axis. `axis`, the unit `normal` (world) and `thickness` (mm) of that
  // axis, and the grid's centre (world mm); false for a single slice, a
  // volume, or a header with no lengths.
  struct Slab {
    int axis = -1;
    double normal[3] = {0.0, 0.0, 0.0};
    double thickness = 0.0;
    double centre[3] = {0.0, 0.0, 0.0};
  };
  static bool IsSlab(const kvrImageInfo& info, Slab* out);
  static constexpr double kSlabAspect = 4.0;

  // A source of a few slices beside a target that samples across it: the
  // source's grid axis (of two or more voxels) across which it is thinnest,
  // its thickness along it (voxels times their length, mm) and the span of
  // its slices' centres (one voxel less: the most that a sample can be
  // interpolated in), its unit normal (world); the target's grid axis (of
  // two or more voxels) most nearly along the normal, the cosine between
  // them and the target's extent along that axis (mm), and for each target
  // axis its unit vector's component along the normal (0 for an axis of one
  // voxel) and the distance from its first to its last voxel (mm).
  struct Across {
    int sourceAxis = -1;
    int targetAxis = -1;
    double thickness = 0.0;
    double span = 0.0;
    double normal[3] = {0.0, 0.0, 0.0};
    double cosine = 0.0;
    double targetExtent = 0.0;
    double along[3] = {0.0, 0.0, 0.0};
    double extent[3] = {0.0, 0.0, 0.0};
  };
  // False when either image has fewer than three dimensions, the source no
  // axis of two voxels, or the target no axis of two voxels with any
  // component along the source's normal (a single slice in the slab's plane).
  static bool ThinnestAcross(const kvrImageInfo& source, const kvrImageInfo& target, Across* out);
  // Whether a target sampled every `spacing` mm along the axis `across`
  // names meets the source only by chance: that axis lies within 45 degrees
  // of the source's normal (a target whose axes all meet the source edge on,
  // a single slice in a slab's plane, does not sample across it), the
  // spacing is no less than the span of the source's slices' centres and the
  // target extends beyond one spacing (so its samples lie in several planes
  // across it, most of them outside the source, and the smallest move can
  // take the source from between two of them).
  static bool SampledPastTheSource(const Across& across, double spacing) {
    return across.cosine >= kWithin45Degrees && spacing >= across.span && across.targetExtent > spacing;
  }
  static constexpr double kWithin45Degrees = 0.70710678118654752;
  // A single-slice target that leaves a slab source within its own extent:
  // its extent across the slab's normal (mm) exceeds the span of the slab's
  // slices' centres, so the two share only a strip of the slice.
  static double SliceExtentAcross(const Across& across) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) sum += across.extent[a] * (across.along[a] < 0 ? -across.along[a] : across.along[a]);
    return sum;
  }
};
