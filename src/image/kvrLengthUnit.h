#pragma once
// The length a registration measures an image's steps in.
//
// Step lengths and finite-difference steps are given in mm (kvralign's
// -length, the translation steps of the affine kinds) and were tuned on
// images of ordinary voxels. An image of far finer voxels (histology,
// microscopy: sections of micrometre pixels) or far coarser ones would see
// the same mm move it by hundreds of its pixels, or by a hundredth of one,
// and a schedule scaled with the voxels would move it by the square of the
// factor (a step is a length times a multiple that counts as a length too).
// The unit below is 1 mm for voxels of kLeastOrdinaryVoxelMm to
// kGreatestOrdinaryVoxelMm (every such image runs as before) and grows with
// the voxel beyond: an image whose every length is k times another's (its
// header and the schedule's mm values alike) then ends on the same pixels.

class kvrImageInfo;

namespace kvr {

// Voxel sizes (mm, the smallest spacing across the image's extent) at which a
// mm of the schedule is a mm of the run.
constexpr float kLeastOrdinaryVoxelMm = 0.1f;
constexpr float kGreatestOrdinaryVoxelMm = 10.0f;

// The smallest spacing along the image's spatial axes of more than one voxel
// (the slice axis of a single slice does not count); 0 when there is none.
float SmallestVoxelMm(const kvrImageInfo& info);

// The length unit of the image in mm: 1 for voxels of kLeastOrdinaryVoxelMm
// to kGreatestOrdinaryVoxelMm, the voxel / kLeastOrdinaryVoxelMm below, the
// voxel / kGreatestOrdinaryVoxelMm above (1 for an image of no extent).
float LengthUnitMm(const kvrImageInfo& info);

}  // namespace kvr
