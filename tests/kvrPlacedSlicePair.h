#pragma once
// The example T1 slice as the target and the aligned proton-density slice
// moved by a known in-plane map as the source, both headers then turned and
// moved by one rigid motion of the world: the pair itself is unchanged, only
// how it lies in the world (axial, tilted, coronal, sagittal, oblique, far
// from the origin). A registration of slices must end alike in every plane.
//
//   kvrtest::PlacedSlicePairs pairs;                       // reads the slices once
//   kvrtest::PlacedSlicePair p;
//   pairs.Make(kvrtest::kSlicePlanes[3], p);
//   ... register p.source onto p.target ...
//   kvrtest::MeanDistanceOverSlice(p, foundMatrix);        // mm
//
// or, for every plane at once, ExpectAlikeInEveryPlane.

#include <gtest/gtest.h>
#include <nifti1.h>
#include <nifti1_io.h>
#include <zlib.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrPlacedHeadPair.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"
#include "kvrWrittenMatrix.h"

namespace kvrtest {

// How the pair lies in the world: its headers turned by `degrees` about
// `axis` through the slice's centre (through the world origin when
// `aboutOrigin`), then moved by `shift` mm; both slices stored with their
// single voxel along grid axis `singleVoxelAxis` (2 as the examples store
// it; 0 or 1 as a slice cut across x or y of a volume keeps it).
//
// Where the two planes meet: the source's header then tilted by `tilt`
// degrees about the line through the slice's centre along its first grid
// axis, and moved by `apart` mm along its normal; the slices `thickness` mm
// thick (0: as the files, 1 mm), the source `sourceThickness` where given.
// `plain` makes the source (kPlainSource) or the target (kPlainTarget) a
// plain 2-D image of the same pixels, in their order, with no placement
// (origin 0, the grid axes the world's).
enum PlainImage { kPlaced = 0, kPlainSource = 1, kPlainTarget = 2, kPlainBoth = 3 };
struct SlicePlane {
  const char* name;
  double axis[3];
  double degrees;
  double shift[3];
  bool aboutOrigin;
  int singleVoxelAxis = 2;
  double apart = 0.0;
  double tilt = 0.0;
  double thickness = 0.0;
  PlainImage plain = kPlaced;
  int reference = 0;  // the row of the same pair in one plane, placed alike
  double lineAt = 0.0;  // the tilt's line that far (mm) from the centre, along the slice's second axis
  double sourceThickness = 0.0;  // the source's thickness alone, mm (0: `thickness`)
  // Before the turn above, the slice turned in its own plane by `turn`
  // degrees about its normal, and mirrored: `flip` 1 its first axis along
  // -x (180 degrees about its second axis), 2 its second along -y (about its
  // first); an axial slice turned 180 degrees is stored as ITK-based
  // converters store axial series (affine diag(-1, -1, t)).
  double turn = 0.0;
  int flip = 0;
};

// 120 degrees about (1, 1, 1) takes the slice's x and y axes to the world's
// y and z: a sagittal slice (as cut across x of an axial volume, whose
// sagittal slices lie along its y and z axes), and 90 degrees about x a
// coronal one (as cut across y).
constexpr SlicePlane kSlicePlanes[] = {
    {"axial", {0, 0, 1}, 0.0, {0, 0, 0}, false},
    {"turned_about_its_normal", {0, 0, 1}, 20.0, {0, 0, 0}, false},
    {"tilted_5", {1, 0, 0}, 5.0, {0, 0, 0}, false},
    {"tilted_25", {1, 0, 0}, 25.0, {0, 0, 0}, false},
    {"coronal", {1, 0, 0}, 90.0, {0, 0, 0}, false},
    {"coronal_about_the_origin", {1, 0, 0}, 90.0, {0, 0, 0}, true},
    {"sagittal", {1, 1, 1}, 120.0, {0, 0, 0}, false},
    {"oblique", {1, 1, 1}, 35.0, {0, 0, 0}, false},
    {"oblique_1000mm_away", {1, 1, 1}, 35.0, {0, 0, 1000}, false},
    {"sagittal_cut_across_x", {1, 1, 1}, 120.0, {0, 0, 0}, false, 0},
    {"coronal_cut_across_y", {1, 0, 0}, 90.0, {0, 0, 0}, false, 1},
    {"axial_stored_across_y", {0, 0, 1}, 0.0, {0, 0, 0}, false, 1},
};
constexpr int kNumSlicePlanes = sizeof(kSlicePlanes) / sizeof(kSlicePlanes[0]);

// Two slices however their planes meet (3 mm thick): parallel at 0.8 mm
// (within half the thickness), 2.5, 4 and 40 mm, tilted 3 degrees about a
// line through the slice, placed coronal or oblique, and a plain 2-D image in
// either role beside a coronal slice stored on its side. Each row is held to
// the pair in one plane placed alike (`reference`): coronal, oblique, or both
// plain 2-D images.
constexpr SlicePlane kSlicePlanesMeeting[] = {
    {"coronal_one_plane", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0},
    {"oblique_one_plane", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlaced, 1},
    {"plain_pair", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainBoth, 2},
    {"coronal_parallel_0_8mm", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.8, 0.0, 3.0},
    {"oblique_parallel_0_8mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 0.8, 0.0, 3.0, kPlaced, 1},
    {"oblique_parallel_2_5mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 2.5, 0.0, 3.0, kPlaced, 1},
    {"coronal_parallel_4mm", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 4.0, 0.0, 3.0},
    {"oblique_parallel_4mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 4.0, 0.0, 3.0, kPlaced, 1},
    {"oblique_parallel_40mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, -40.0, 0.0, 3.0, kPlaced, 1},
    {"coronal_tilted_3", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 3.0, 3.0},
    {"oblique_tilted_3_and_1mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 1.0, -3.0, 3.0, kPlaced, 1},
    {"plain_source_beside_coronal_on_its_side", {1, 0, 0}, 90.0, {0, 0, 0}, false, 1, 0.0, 0.0, 3.0, kPlainSource, 2},
    {"plain_target_beside_coronal_on_its_side", {1, 0, 0}, 90.0, {0, 0, 0}, false, 1, 0.0, 0.0, 3.0, kPlainTarget, 2},
    // Planes that nearly coincide, about every tolerance of a plane: an
    // axial target (3 mm) and a target tilted 10 degrees (1 mm), the source
    // tilted by a header's rounding up to a tenth of a degree, about a line
    // through the centre or far from it, and moved within half the thickness.
    {"axial_one_plane", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlaced, 13},
    {"axial_tilted_1e-7", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 1e-7, 3.0, kPlaced, 13},
    {"axial_tilted_0_005_about_a_line_200mm_away", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.005, 3.0, kPlaced, 13,
     200.0},
    {"axial_tilted_0_006_and_1_4mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 1.4, -0.006, 3.0, kPlaced, 13},
    {"tilted_10_one_plane_1mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.0, 1.0, kPlaced, 17},
    {"tilted_10_and_0_001_1mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.001, 1.0, kPlaced, 17},
    {"tilted_10_and_0_1_about_a_line_100mm_away_1mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.1, 1.0, kPlaced,
     17, -100.0},
    // Thin sections (0.01 and 0.001 mm), about the tolerances that scale with
    // the thickness and the extent (a quarter of the thickness; the tilt that
    // takes the slice's farthest pixel a quarter of the thickness off, 0.00085
    // degrees at 0.01 mm and 0.000085 at 0.001 mm for these slices): a tilt of
    // 0.0057 degrees (within the header's 1e-4 radians) and 0.0058 (beyond
    // it), planes 0.0006 and 0.0009 mm apart, a target tilted 10 degrees or
    // oblique and the source 0.003 to 0.0057 degrees more.
    {"axial_one_plane_0_01mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0, 0.01, kPlaced, 20},
    {"axial_tilted_0_0057_0_01mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0057, 0.01, kPlaced, 20},
    {"axial_tilted_0_0058_0_01mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0058, 0.01, kPlaced, 20},
    {"axial_one_plane_0_001mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0, 0.001, kPlaced, 23},
    {"axial_tilted_0_0057_0_001mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0057, 0.001, kPlaced, 23},
    {"axial_0_0006mm_apart_0_001mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0006, 0.0, 0.001, kPlaced, 23},
    {"axial_0_0009mm_apart_0_001mm", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0009, 0.0, 0.001, kPlaced, 23},
    {"tilted_10_one_plane_0_001mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.0, 0.001, kPlaced, 27},
    {"tilted_10_and_0_003_0_001mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.003, 0.001, kPlaced, 27},
    {"tilted_10_and_0_0057_0_001mm", {1, 0, 0}, 10.0, {0, 0, 0}, false, 2, 0.0, 0.0057, 0.001, kPlaced, 27},
    {"oblique_one_plane_0_001mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 0.0, 0.0, 0.001, kPlaced, 30},
    {"oblique_and_0_004_0_001mm", {1, 1, 1}, 35.0, {0, 0, 0}, false, 2, 0.0, 0.004, 0.001, kPlaced, 30},
    // Axial slices in one plane to the header's 1e-4 radians, 3 mm thick: no
    // frame of the source's own, the intensity centres a thousandth of a mm
    // apart along the normal (the plane is where the start takes it).
    {"axial_tilted_0_0057", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 0.0057, 3.0, kPlaced, 13},
};
constexpr int kNumSlicePlanesMeeting = sizeof(kSlicePlanesMeeting) / sizeof(kSlicePlanesMeeting[0]);

// A picture (a plain 2-D image with an identity header, made in the slice's
// pixel order as exported from it) beside a placed slice 3 mm thick, in
// either role: axial 131 mm below the origin stored along +x and along -x
// (turned 180 degrees about y: its first axis along -x, as radiological
// storage keeps it), coronal and sagittal, and the picture as the source
// beside the coronal and the sagittal slice 40 mm further up (off the origin
// along the slice's own second axis: an affine's centre that drops a 2-D
// target's z lies off the slice there). Each row is held to the picture in
// its role beside the axial slice stored along +x.
constexpr SlicePlane kPicturesBesideSlices[] = {
    {"picture_source_beside_axial", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0},
    {"picture_target_beside_axial", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1},
    {"picture_source_beside_axial_along_minus_x", {0, 1, 0}, 180.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0,
     kPlainSource, 0},
    {"picture_target_beside_axial_along_minus_x", {0, 1, 0}, 180.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0,
     kPlainTarget, 1},
    {"picture_source_beside_coronal", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0},
    {"picture_target_beside_coronal", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1},
    {"picture_source_beside_sagittal", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0},
    {"picture_target_beside_sagittal", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1},
    {"picture_source_beside_coronal_40mm_up", {1, 0, 0}, 90.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0},
    {"picture_source_beside_sagittal_40mm_up", {1, 1, 1}, 120.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0},
};
constexpr int kNumPicturesBesideSlices = sizeof(kPicturesBesideSlices) / sizeof(kPicturesBesideSlices[0]);

// A picture in the slice's pixel order beside a slice turned in its own plane
// (0, 20, 90, 180 and 270 degrees about its normal) or mirrored (its first
// axis along -x, or its second along -y), axial, coronal, sagittal and
// oblique, in either role: each is held to the picture in its role beside
// the axial slice as stored (the first two rows). The axial slice turned 180
// degrees is the storage of ITK-based converters' axial series.
constexpr SlicePlane kPicturesBesideTurnedSlices[] = {
    {"picture_source_beside_axial_as_stored", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 0},
    {"picture_target_beside_axial_as_stored", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 0},
    {"picture_source_beside_axial_turned_20", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 20.0, 0},
    {"picture_target_beside_axial_turned_20", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 20.0, 0},
    {"picture_source_beside_axial_turned_90", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 90.0, 0},
    {"picture_target_beside_axial_turned_90", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 90.0, 0},
    {"picture_source_beside_axial_turned_180", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 180.0, 0},
    {"picture_target_beside_axial_turned_180", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 180.0, 0},
    {"picture_source_beside_axial_turned_270", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 270.0, 0},
    {"picture_target_beside_axial_turned_270", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 270.0, 0},
    {"picture_source_beside_axial_along_minus_x", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 1},
    {"picture_target_beside_axial_along_minus_x", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 1},
    {"picture_source_beside_axial_along_minus_y", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 2},
    {"picture_target_beside_axial_along_minus_y", {0, 0, 1}, 0.0, {0, 0, -131}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 2},
    {"picture_source_beside_coronal_as_stored", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 0},
    {"picture_target_beside_coronal_as_stored", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 0},
    {"picture_source_beside_coronal_turned_20", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 20.0, 0},
    {"picture_target_beside_coronal_turned_20", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 20.0, 0},
    {"picture_source_beside_coronal_turned_90", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 90.0, 0},
    {"picture_target_beside_coronal_turned_90", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 90.0, 0},
    {"picture_source_beside_coronal_turned_180", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 180.0, 0},
    {"picture_target_beside_coronal_turned_180", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 180.0, 0},
    {"picture_source_beside_coronal_turned_270", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 270.0, 0},
    {"picture_target_beside_coronal_turned_270", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 270.0, 0},
    {"picture_source_beside_coronal_along_minus_x", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 1},
    {"picture_target_beside_coronal_along_minus_x", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 1},
    {"picture_source_beside_coronal_along_minus_y", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 2},
    {"picture_target_beside_coronal_along_minus_y", {1, 0, 0}, 90.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 2},
    {"picture_source_beside_sagittal_as_stored", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 0},
    {"picture_target_beside_sagittal_as_stored", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 0},
    {"picture_source_beside_sagittal_turned_20", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 20.0, 0},
    {"picture_target_beside_sagittal_turned_20", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 20.0, 0},
    {"picture_source_beside_sagittal_turned_90", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 90.0, 0},
    {"picture_target_beside_sagittal_turned_90", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 90.0, 0},
    {"picture_source_beside_sagittal_turned_180", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 180.0, 0},
    {"picture_target_beside_sagittal_turned_180", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 180.0, 0},
    {"picture_source_beside_sagittal_turned_270", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 270.0, 0},
    {"picture_target_beside_sagittal_turned_270", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 270.0, 0},
    {"picture_source_beside_sagittal_along_minus_x", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 1},
    {"picture_target_beside_sagittal_along_minus_x", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 1},
    {"picture_source_beside_sagittal_along_minus_y", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 2},
    {"picture_target_beside_sagittal_along_minus_y", {1, 1, 1}, 120.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 2},
    {"picture_source_beside_oblique_as_stored", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 0},
    {"picture_target_beside_oblique_as_stored", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 0},
    {"picture_source_beside_oblique_turned_20", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 20.0, 0},
    {"picture_target_beside_oblique_turned_20", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 20.0, 0},
    {"picture_source_beside_oblique_turned_90", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 90.0, 0},
    {"picture_target_beside_oblique_turned_90", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 90.0, 0},
    {"picture_source_beside_oblique_turned_180", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 180.0, 0},
    {"picture_target_beside_oblique_turned_180", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 180.0, 0},
    {"picture_source_beside_oblique_turned_270", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 270.0, 0},
    {"picture_target_beside_oblique_turned_270", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 270.0, 0},
    {"picture_source_beside_oblique_along_minus_x", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 1},
    {"picture_target_beside_oblique_along_minus_x", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 1},
    {"picture_source_beside_oblique_along_minus_y", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainSource, 0, 0.0, 0.0, 0.0, 2},
    {"picture_target_beside_oblique_along_minus_y", {1, 1, 1}, 35.0, {0, 0, 40}, false, 2, 0.0, 0.0, 3.0, kPlainTarget, 1, 0.0, 0.0, 0.0, 2},
};
constexpr int kNumPicturesBesideTurnedSlices =
    sizeof(kPicturesBesideTurnedSlices) / sizeof(kPicturesBesideTurnedSlices[0]);

// An axial target and a source tilted 90 degrees about its first axis (a
// coronal slice): planes no registration of slices takes for one.
constexpr SlicePlane kCoronalSourceAxialTarget = {"coronal_source_axial_target", {0, 0, 1}, 0.0, {0, 0, 0},
                                                  false, 2, 0.0, 90.0, 3.0};

// A slice tilted 30 degrees (about its first axis) beside a picture in either
// role, and beside an axial slice: pairs whose centres a start must align in
// the slices' planes, not in the world's x and y. Made with the head of the
// tilted slice moved off its centre (MoveHeadOffCentre), along its second
// axis, which the tilt turns out of the world's x-y plane.
constexpr SlicePlane kTiltedSlicesBeside[] = {
    {"picture_target_beside_tilted_30", {1, 0, 0}, 30.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainTarget},
    {"picture_source_beside_tilted_30", {1, 0, 0}, 30.0, {0, 0, 0}, false, 2, 0.0, 0.0, 3.0, kPlainSource},
    {"source_tilted_30_beside_axial", {0, 0, 1}, 0.0, {0, 0, 0}, false, 2, 0.0, 30.0, 3.0},
};
constexpr int kNumTiltedSlicesBeside = sizeof(kTiltedSlicesBeside) / sizeof(kTiltedSlicesBeside[0]);

// Whether a run of the pair must warn that the two are registered as if their
// planes coincided: tilted more than a degree, or further apart than the
// thicker slice (a plain image beside a placed slice has no relation).
inline bool PlanesWarned(const SlicePlane& p) {
  const double thickness = std::max(p.thickness > 0.0 ? p.thickness : 1.0, p.sourceThickness);
  return p.plain == kPlaced && (std::fabs(p.tilt) > 1.0 || std::fabs(p.apart) > thickness);
}

inline void PrintTo(const SlicePlane& p, std::ostream* os) { *os << p.name; }

struct PlacedSlicePair {
  const SlicePlane* where = nullptr;
  kvrImageDataT<short> target, source;
  kvrImageDataT<short> aligned;  // the proton-density slice unmoved, placed and stored as the target
  double map[4][4];              // the known map, target world -> source world (mm)
};

class PlacedSlicePairs {
 public:
  // The in-plane map: 7 degrees about the slice's centre and (3, -2) mm.
  static constexpr double kDegrees = 7.0;
  static constexpr double kShift[2] = {3.0, -2.0};

  PlacedSlicePairs() {
    const std::string dir = std::string(KVR_DATA_DIR) + "/brain2d/";
    ok_ = kvr::OpenImageSafe(&t1_, dir + "t1_border20.nii.gz") && kvr::OpenImageSafe(&pd_, dir + "pd_border20.nii.gz") &&
          !t1_.IsEmpty() && !pd_.IsEmpty();
    // The example files have no placement (identity headers: pictures); the
    // pairs are placed slices, kBaseZ mm above the origin before any turn.
    double base[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, kBaseZ}, {0, 0, 0, 1}};
    if (ok_) {
      Place(t1_, base);
      Place(pd_, base);
      GridCentre(*t1_.GetImageInfo(), centre_);
    }
  }
  // Where the pairs' axial slices lie along z (mm): off the origin by more
  // than half the thickest of them (5 mm: placed), near it as the example
  // files lie.
  static constexpr double kBaseZ = 3.5;
  bool ok() const { return ok_; }

  // The pair placed as `where` says: the T1 slice as the target, the PD slice
  // resampled (linear) through the known map as the source.
  bool Make(const SlicePlane& where, PlacedSlicePair& out) const {
    if (!ok_) return false;
    double M[4][4], inverse[4][4];
    const double axis[3] = {0, 0, 1};
    double R[3][3];
    Rotation(axis, kDegrees, R);
    const double shift[3] = {kShift[0], kShift[1], 0.0};
    About(R, centre_, shift, M);
    Rotation(axis, -kDegrees, R);
    double back[3];
    for (int r = 0; r < 3; ++r) back[r] = -(R[r][0] * shift[0] + R[r][1] * shift[1] + R[r][2] * shift[2]);
    About(R, centre_, back, inverse);
    out.where = &where;
    out.target = t1_;
    out.source = pd_;
    out.aligned = pd_;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(const_cast<kvrImageDataT<short>*>(&pd_));
    const int* n = pd_.GetImageInfo()->iSize;
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        float q[4] = {float(x), float(y), 0.0f, 0.0f};
        pd_.ImageToWorld(q);
        float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int r = 0; r < 3; ++r)
          p[r] = static_cast<float>(inverse[r][0] * q[0] + inverse[r][1] * q[1] + inverse[r][2] * q[2] + inverse[r][3]);
        pd_.WorldToImage(p);
        const float v = p[0] >= 0 && p[1] >= 0 && p[0] <= n[0] - 1 && p[1] <= n[1] - 1
                            ? model.GetPixelFloatValueWithCheck(p[0], p[1], 0.0f, 0.0f)
                            : 0.0f;
        out.source.GetImageData()[x + static_cast<std::int64_t>(n[0]) * y] = static_cast<short>(std::lround(v));
      }
    // G: the world turned about the slice's centre (or the origin), then
    // moved; the known map becomes G M G^-1.
    double G[4][4], Gi[4][4];
    Rotation(where.axis, where.degrees, R);
    if (where.turn != 0.0 || where.flip != 0) {
      const double normal[3] = {0, 0, 1}, first[3] = {1, 0, 0}, second[3] = {0, 1, 0};
      double T[3][3], F[3][3], TF[3][3], RTF[3][3];
      Rotation(normal, where.turn, T);
      Rotation(where.flip == 2 ? first : second, where.flip != 0 ? 180.0 : 0.0, F);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          TF[r][c] = 0.0;
          for (int k = 0; k < 3; ++k) TF[r][c] += T[r][k] * F[k][c];
        }
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          RTF[r][c] = 0.0;
          for (int k = 0; k < 3; ++k) RTF[r][c] += R[r][k] * TF[k][c];
        }
      std::memcpy(R, RTF, sizeof(R));
    }
    const double zero[3] = {0, 0, 0};
    About(R, where.aboutOrigin ? zero : centre_, where.shift, G);
    double Rt[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) Rt[r][c] = R[c][r];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) Gi[r][c] = r == c ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        Gi[r][c] = Rt[r][c];
        Gi[r][3] -= Rt[r][c] * G[c][3];
      }
    double GM[4][4];
    Multiply(G, M, GM);
    Multiply(GM, Gi, out.map);
    for (kvrImageDataT<short>* image : {&out.target, &out.source, &out.aligned}) {
      const double thickness =
          image == &out.source && where.sourceThickness > 0.0 ? where.sourceThickness : where.thickness;
      if (thickness > 0.0) {
        kvrImageInfo info = *image->GetImageInfo();
        info.fSpacing[2] = static_cast<float>(thickness);
        for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][2] *= static_cast<float>(thickness);
        info.UpdateOrientationInfo(3);
        image->SetImageInfo(&info);
      }
      Place(*image, G);
    }
    if (where.tilt != 0.0 || where.apart != 0.0) {
      // H: the source's world tilted about the line through the slice's
      // centre along its first axis, then moved along its normal; the map
      // becomes H M.
      const kvrImageInfo& placed = *out.source.GetImageInfo();
      double c[3], x[3], y[3], n[3];
      for (int r = 0; r < 3; ++r) {
        c[r] = G[r][3];
        for (int k = 0; k < 3; ++k) c[r] += G[r][k] * centre_[k];
        x[r] = placed.fImageToWorldMatrix[r][0];
        y[r] = placed.fImageToWorldMatrix[r][1];
        n[r] = placed.fImageToWorldMatrix[r][2];
      }
      const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      const double ly = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
      for (int r = 0; r < 3; ++r) c[r] += where.lineAt * y[r] / ly;
      double shift2[3];
      for (int r = 0; r < 3; ++r) shift2[r] = where.apart * n[r] / ln;
      double Rh[3][3], H[4][4], HM[4][4];
      Rotation(x, where.tilt, Rh);
      About(Rh, c, shift2, H);
      Place(out.source, H);
      Multiply(H, out.map, HM);
      std::memcpy(out.map, HM, sizeof(HM));
    }
    // A plain 2-D image of the slice's pixels in their order: grid-to-world
    // P instead of the placed A, so the map gains P A^-1 on its side.
    if (where.plain == kPlainBoth) {
      // Both plain, in one plane: the map is the in-plane map between the
      // two grids, which are alike.
      double A[4][4], Ai[4][4], P[4][4], PAi[4][4], left[4][4], mapped[4][4];
      GridToWorld(*out.target.GetImageInfo(), A);
      Invert(A, Ai);
      for (kvrImageDataT<short>* image : {&out.target, &out.source, &out.aligned}) MakePlain(*image);
      GridToWorld(*out.target.GetImageInfo(), P);
      Multiply(P, Ai, PAi);
      double Pi[4][4], APi[4][4];
      Invert(P, Pi);
      Multiply(A, Pi, APi);
      Multiply(PAi, out.map, left);
      Multiply(left, APi, mapped);
      std::memcpy(out.map, mapped, sizeof(mapped));
    } else if (where.plain != kPlaced) {
      kvrImageDataT<short>* plainImages[2] = {&out.source, nullptr};
      if (where.plain == kPlainTarget) {
        plainImages[0] = &out.target;
        plainImages[1] = &out.aligned;
      }
      double A[4][4], Ai[4][4], P[4][4];
      GridToWorld(*plainImages[0]->GetImageInfo(), A);
      Invert(A, Ai);
      for (kvrImageDataT<short>* image : plainImages)
        if (image != nullptr) MakePlain(*image);
      GridToWorld(*plainImages[0]->GetImageInfo(), P);
      double PAi[4][4], mapped[4][4];
      if (where.plain == kPlainSource) {
        Multiply(P, Ai, PAi);
        Multiply(PAi, out.map, mapped);
      } else {
        double Pi[4][4], APi[4][4];
        Invert(P, Pi);
        Multiply(A, Pi, APi);
        Multiply(out.map, APi, mapped);
      }
      std::memcpy(out.map, mapped, sizeof(mapped));
    }
    for (kvrImageDataT<short>* image : {&out.target, &out.source, &out.aligned})
      if (where.singleVoxelAxis != 2 && image->GetDimension() == 3) LayOnItsSide(*image, where.singleVoxelAxis);
    return true;
  }

  // The pair written as target.nii.gz and source.nii.gz into `folder`; a
  // plain 2-D image as a 2-D file (dim[0] 2, as nibabel writes one).
  static bool Save(const PlacedSlicePair& pair, const std::string& folder) {
    const auto save = [](const kvrImageDataT<short>& image, const std::string& name) {
      return image.GetDimension() == 2 ? SavePlain(image, name) : kvr::SaveImage(&image, KVR_TYPE_SHORT, name);
    };
    return save(pair.target, folder + "/target.nii.gz") && save(pair.source, folder + "/source.nii.gz");
  }

  // A 2-D image as a 2-D NIfTI-1 file: int16, its pixel spacing, origin 0
  // and the world's axes (qform code 1, no rotation).
  static bool SavePlain(const kvrImageDataT<short>& image, const std::string& name) {
    const kvrImageInfo& info = *image.GetImageInfo();
    nifti_1_header h = Header2D(info);
    for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
    h.pixdim[1] = info.fSpacing[0];
    h.pixdim[2] = info.fSpacing[1];
    h.scl_slope = info.fRescaleSlope;
    h.scl_inter = info.fRescaleIntercept;
    h.qform_code = 1;
    return Write2D(h, image, name);
  }

  // The fields every 2-D int16 NIfTI-1 file of `info`'s size shares.
  static nifti_1_header Header2D(const kvrImageInfo& info) {
    nifti_1_header h;
    std::memset(&h, 0, sizeof(h));
    h.sizeof_hdr = 348;
    h.dim[0] = 2;
    h.dim[1] = static_cast<short>(info.iSize[0]);
    h.dim[2] = static_cast<short>(info.iSize[1]);
    for (int i = 3; i < 8; ++i) h.dim[i] = 1;
    h.datatype = DT_INT16;
    h.bitpix = 16;
    h.vox_offset = 352.0f;
    std::memcpy(h.magic, "n+1\0", 4);
    return h;
  }

  // The placement of `h` set to `m` (grid to world): its qform (quaternion,
  // offset, qfac in pixdim[0]) and sform from `m`, both of code `code`; with
  // `spacings`, pixdim[1..3] the pixel sizes `m` gives too.
  static void SetPlacement(nifti_1_header& h, const mat44& m, short code, bool spacings = true) {
    float dx, dy, dz, qfac;
    nifti_mat44_to_quatern(m, &h.quatern_b, &h.quatern_c, &h.quatern_d, &h.qoffset_x, &h.qoffset_y, &h.qoffset_z, &dx,
                           &dy, &dz, &qfac);
    h.pixdim[0] = qfac;
    if (spacings) {
      h.pixdim[1] = dx;
      h.pixdim[2] = dy;
      h.pixdim[3] = dz;
    }
    for (int c = 0; c < 4; ++c) {
      h.srow_x[c] = m.m[0][c];
      h.srow_y[c] = m.m[1][c];
      h.srow_z[c] = m.m[2][c];
    }
    h.qform_code = h.sform_code = code;
  }

  // The header `h` and the pixels of `image`, gzipped, as `name`.
  static bool Write2D(const nifti_1_header& h, const kvrImageDataT<short>& image, const std::string& name) {
    gzFile f = gzopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    const char extension[4] = {0, 0, 0, 0};
    const unsigned bytes = static_cast<unsigned>(image.GetNumberOfPixels() * sizeof(short));
    const bool ok = gzwrite(f, &h, sizeof(h)) == static_cast<int>(sizeof(h)) && gzwrite(f, extension, 4) == 4 &&
                    gzwrite(f, image.GetImageData(), bytes) == static_cast<int>(bytes);
    return gzclose(f) == Z_OK && ok;
  }

  // The rotation by `degrees` about `axis` (Rodrigues).
  static void Rotation(const double* axis, double degrees, double (&R)[3][3]) {
    const double l = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const double a[3] = {axis[0] / l, axis[1] / l, axis[2] / l};
    const double t = degrees * 3.14159265358979323846 / 180.0, s = std::sin(t), c = std::cos(t);
    const double K[3][3] = {{0, -a[2], a[1]}, {a[2], 0, -a[0]}, {-a[1], a[0], 0}};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) {
        double kk = 0.0;
        for (int j = 0; j < 3; ++j) kk += K[r][j] * K[j][k];
        R[r][k] = (r == k ? 1.0 : 0.0) + s * K[r][k] + (1.0 - c) * kk;
      }
  }

  // The slice stored with its single voxel along grid axis `axis` (0 or 1):
  // voxel (0, i, j) or (i, 0, j) is voxel (i, j, 0) as made, at the same
  // world position.
  static void LayOnItsSide(kvrImageDataT<short>& image, int axis) {
    const kvrImageInfo made = *image.GetImageInfo();
    const int from[3] = {axis == 0 ? 2 : 0, axis == 0 ? 0 : 2, 1};  // the axis as made of each
    kvrImageInfo info = made;
    info.iDimension = 3;
    for (int c = 0; c < 3; ++c) {
      info.iSize[c] = made.iSize[from[c]];
      info.fSpacing[c] = made.fSpacing[from[c]];
      for (int r = 0; r < 4; ++r) info.fImageToWorldMatrix[r][c] = made.fImageToWorldMatrix[r][from[c]];
    }
    info.UpdateOrientationInfo(3);
    kvrImageDataT<short> laid;
    laid.NewImage(3, info.iSize, info.fSpacing, &info);
    for (int y = 0; y < made.iSize[1]; ++y)
      for (int x = 0; x < made.iSize[0]; ++x) {
        const int p[3] = {x, y, 0};
        laid.SetPixelByGreyscale(p[from[0]], p[from[1]], p[from[2]], 0, image.GetPixelGreyscale(x, y, 0));
      }
    laid.SetImageInfo(&info);
    image = laid;
  }

 private:
  static void GridToWorld(const kvrImageInfo& info, double (&m)[4][4]) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = info.fImageToWorldMatrix[r][c];
  }
  // The inverse of a 4 x 4 affine map whose last row is 0 0 0 1.
  static void Invert(const double (&m)[4][4], double (&out)[4][4]) {
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], k = m[2][2];
    const double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    const double inv[3][3] = {{(e * k - f * h) / det, (c * h - b * k) / det, (b * f - c * e) / det},
                              {(f * g - d * k) / det, (a * k - c * g) / det, (c * d - a * f) / det},
                              {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) out[r][col] = r == col ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        out[r][col] = inv[r][col];
        out[r][3] -= inv[r][col] * m[col][3];
      }
    }
  }
  // A 2-D image of the slice's pixels: origin 0, the grid axes the world's,
  // its pixel spacing kept.
  static void MakePlain(kvrImageDataT<short>& image) {
    kvrImageInfo info = *image.GetImageInfo();
    info.iDimension = 2;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (c < 3 ? info.fSpacing[c] : 1.0f) : 0.0f;
    info.UpdateOrientationInfo(3);
    image.SetImageInfo(&info);
  }
  // out := p -> c + shift + R (p - c).
  static void About(const double (&R)[3][3], const double* c, const double* shift, double (&out)[4][4]) {
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) out[r][k] = r == k ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r) {
      out[r][3] = c[r] + shift[r];
      for (int k = 0; k < 3; ++k) {
        out[r][k] = R[r][k];
        out[r][3] -= R[r][k] * c[k];
      }
    }
  }
  static void Multiply(const double (&A)[4][4], const double (&B)[4][4], double (&out)[4][4]) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        out[r][c] = 0.0;
        for (int k = 0; k < 4; ++k) out[r][c] += A[r][k] * B[k][c];
      }
  }
  // The header turned and moved by G: grid-to-world G m, in double.
  static void Place(kvrImageDataT<short>& image, const double (&G)[4][4]) {
    kvrImageInfo info = *image.GetImageInfo();
    double m[4][4];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = info.fImageToWorldMatrix[r][c];
    double placed[4][4];
    Multiply(G, m, placed);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = static_cast<float>(placed[r][c]);
    info.UpdateOrientationInfo(3);
    image.SetImageInfo(&info);
  }

  kvrImageDataT<short> t1_, pd_;
  double centre_[3] = {0.0, 0.0, 0.0};
  bool ok_ = false;
};

// Mean distance (mm) over the head of a placed slice pair (target pixels
// above a tenth of its largest value) between the known map and `found`.
inline double MeanDistanceOverSlice(const PlacedSlicePair& pair, const float* found) {
  return MeanDistanceOverForeground(pair.target, pair.map, found);
}

// The largest distance (mm) between where the matrix `m` (16 row-major
// entries, target world to source world) takes the world position of target
// pixel (i, j) and the world position of source pixel (i, j), over the
// corners and the centre of the target's grid: 0 for a map in pixel order.
inline double OffPixelOrder(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source, const float* m) {
  const int* n = target.GetImageInfo()->iSize;
  double worst = 0.0;
  const float at[5][2] = {{0, 0}, {float(n[0] - 1), 0}, {0, float(n[1] - 1)}, {float(n[0] - 1), float(n[1] - 1)},
                          {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f}};
  for (const auto& p : at) {
    float t[4] = {p[0], p[1], 0, 0}, s[4] = {p[0], p[1], 0, 0};
    target.ImageToWorld(t);
    source.ImageToWorld(s);
    double d = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double mapped = m[4 * r] * t[0] + m[4 * r + 1] * t[1] + m[4 * r + 2] * t[2] + m[4 * r + 3];
      d += (mapped - s[r]) * (mapped - s[r]);
    }
    worst = std::max(worst, std::sqrt(d));
  }
  return worst;
}

// The matrix `m` (16 row-major entries, target world to source world) takes
// target pixel (i, j) onto source pixel (i, j), within a thousandth of a
// pixel, at the first, middle and last columns of the first and last rows.
inline void ExpectPixelOntoPixel(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source,
                                 const float* m) {
  const int nx = target.GetImageInfo()->iSize[0], ny = target.GetImageInfo()->iSize[1];
  for (const int i : {0, nx / 2, nx - 1})
    for (const int j : {0, ny - 1}) {
      float w[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0};
      target.ImageToWorld(w);
      float p[4] = {0, 0, 0, 0};
      for (int r = 0; r < 3; ++r) p[r] = m[4 * r] * w[0] + m[4 * r + 1] * w[1] + m[4 * r + 2] * w[2] + m[4 * r + 3];
      source.GetImageInfo()->WorldToImage(p);
      EXPECT_NEAR(p[0], i, 1e-3);
      EXPECT_NEAR(p[1], j, 1e-3);
    }
}

// A single slice as a 2-D NIfTI-1 file placed in the world (dim[0] 2, qform
// and sform code 1, the slice thickness in pixdim[3]), as converters write a
// slice cut from a volume.
inline bool SavePlaced2D(const kvrImageDataT<short>& image, const std::string& name) {
  const kvrImageInfo& info = *image.GetImageInfo();
  nifti_1_header h = PlacedSlicePairs::Header2D(info);
  mat44 m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = info.fImageToWorldMatrix[r][c];
  PlacedSlicePairs::SetPlacement(h, m, 1);
  h.scl_slope = 1.0f;
  return PlacedSlicePairs::Write2D(h, image, name);
}

// The pixels of the tilted (placed) slice of a kTiltedSlicesBeside pair moved
// `rows` pixels along its second axis (the rows left behind 0): its head lies
// that far off its grid's centre. The known map no longer holds.
inline void MoveHeadOffCentre(PlacedSlicePair& pair, int rows) {
  kvrImageDataT<short>& image = pair.where->plain == kPlainSource ? pair.target : pair.source;
  const int* n = image.GetImageInfo()->iSize;
  short* p = image.GetImageData();
  for (int y = n[1] - 1; y >= 0; --y)
    for (int x = 0; x < n[0]; ++x)
      p[x + static_cast<std::int64_t>(n[0]) * y] = y >= rows ? p[x + static_cast<std::int64_t>(n[0]) * (y - rows)] : 0;
}

// The centre of a single slice in world mm: of its grid ((size - 1) / 2 along
// each axis) or of its intensities (each pixel weighted by its value).
inline void SliceCentreInWorld(const kvrImageDataT<short>& image, bool intensities, double (&out)[3]) {
  const kvrImageInfo& info = *image.GetImageInfo();
  const int* n = info.iSize;
  double c[2] = {(n[0] - 1) / 2.0, (n[1] - 1) / 2.0};
  if (intensities) {
    double sum[2] = {0.0, 0.0}, weight = 0.0;
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        const double v = image.GetImageData()[x + static_cast<std::int64_t>(n[0]) * y];
        sum[0] += v * x;
        sum[1] += v * y;
        weight += v;
      }
    c[0] = sum[0] / weight;
    c[1] = sum[1] / weight;
  }
  for (int r = 0; r < 3; ++r)
    out[r] = info.fImageToWorldMatrix[r][0] * c[0] + info.fImageToWorldMatrix[r][1] * c[1] +
             info.fImageToWorldMatrix[r][3];
}

// How far (mm) the map `found` (target world -> source world, 16 row-major
// entries) takes the target's centre from the source's: 0 for the map of a
// centre alignment (grids or intensities).
inline double CentreMapError(const PlacedSlicePair& pair, const float* found, bool intensities) {
  double t[3], s[3], d = 0.0;
  SliceCentreInWorld(pair.target, intensities, t);
  SliceCentreInWorld(pair.source, intensities, s);
  for (int r = 0; r < 3; ++r) {
    const double mapped = found[4 * r] * t[0] + found[4 * r + 1] * t[1] + found[4 * r + 2] * t[2] + found[4 * r + 3];
    d += (mapped - s[r]) * (mapped - s[r]);
  }
  return std::sqrt(d);
}

// Each pair of kTiltedSlicesBeside with the head of its tilted slice moved 30
// pixels off its centre, centred by `run` (-pre `pre` -Reg 0; returns the
// matrix written, or false): the map takes the target's centre onto the
// source's within 0.02 mm, of the intensities for -pre 3 and of the grids for
// -pre 2.
inline void ExpectCentresAlignedInThePlanes(
    const std::function<bool(const PlacedSlicePair&, const char* pre, float* found)>& run) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (int k = 0; k < kNumTiltedSlicesBeside; ++k) {
    PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kTiltedSlicesBeside[k], pair));
    MoveHeadOffCentre(pair, 30);
    for (const char* pre : {"3", "2"}) {
      SCOPED_TRACE(std::string(pair.where->name) + ", -pre " + pre);
      float found[16];
      ASSERT_TRUE(run(pair, pre, found));
      const double off = CentreMapError(pair, found, pre[0] == '3');
      std::printf("-pre %s -Reg 0 %s: the target's centre %.4f mm from the source's\n", pre, pair.where->name, off);
      EXPECT_LT(off, 0.02);
    }
  }
}

// Registers the pair in every plane of `planes` (kSlicePlanes unless given)
// through `run` (which returns the matrix found, or false when the
// registration failed) and expects each to end as the row of its
// `reference` (the pair in one plane, placed alike; the axial pair for
// kSlicePlanes) does: an error within 1.25 times, or 0.03 mm, of its error.
inline void ExpectAlikeInEveryPlane(const char* frontEnd,
                                    const std::function<bool(const PlacedSlicePair&, float*)>& run,
                                    const SlicePlane* planes = kSlicePlanes, int count = kNumSlicePlanes,
                                    int shard = 0, int shards = 1) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok()) << "cannot read the example slices";
  ASSERT_TRUE(shards >= 1 && shard >= 0 && shard < shards);
  // Shard `shard` of `shards` holds one of `shards` runs of nearly equal
  // length of the rows ordered by the row they are held to, and runs the
  // rows they are held to as well: a table split so that its parts run side
  // by side, each reference row run in as few parts as may be.
  std::vector<int> order(count);
  for (int k = 0; k < count; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [planes](int a, int b) { return planes[a].reference < planes[b].reference; });
  std::vector<bool> held(count, false), needed(count, false);
  for (int i = shard * count / shards; i < (shard + 1) * count / shards; ++i) {
    const int k = order[i];
    held[k] = true;
    needed[k] = true;
    needed[planes[k].reference] = true;
  }
  std::vector<double> errors(count, -1.0);
  for (int k = 0; k < count; ++k) {
    if (!needed[k]) continue;
    PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(planes[k], pair));
    float found[16];
    const bool ran = run(pair, found);
    EXPECT_TRUE(ran) << frontEnd << ", " << planes[k].name << ": the registration failed";
    if (ran) errors[k] = MeanDistanceOverSlice(pair, found);
  }
  for (int k = 0; k < count; ++k)
    if (needed[k]) std::printf("%s %s: %.4f mm\n", frontEnd, planes[k].name, errors[k]);
  for (int k = 0; k < count; ++k) {
    if (!held[k]) continue;
    const int same = planes[k].reference;
    const double reference = errors[same];
    if (same == k) {
      // The pair in one plane itself recovers the map to well under a pixel.
      EXPECT_GE(reference, 0.0) << frontEnd << ", " << planes[k].name;
      EXPECT_LT(reference, 0.2) << frontEnd << ", " << planes[k].name;
      continue;
    }
    EXPECT_TRUE(errors[k] >= 0.0 && (errors[k] <= 1.25 * reference || errors[k] <= reference + 0.03))
        << frontEnd << ", " << planes[k].name << ": " << errors[k] << " mm, " << planes[same].name << " " << reference
        << " mm";
  }
}

// How a slice is stored in a test: a placed 2-D file (SavePlaced2D), a volume
// of one slice (N x M x 1), or on its side (1 x N x M).
enum class SliceStorage { k2D, kVolumeOfOne, kOnItsSide };
inline const char* StorageName(SliceStorage s) {
  return s == SliceStorage::k2D ? "2-D" : s == SliceStorage::kVolumeOfOne ? "N x M x 1" : "1 x N x M";
}
inline bool SaveStored(const kvrImageDataT<short>& slice, SliceStorage storage, const std::string& name) {
  if (storage == SliceStorage::k2D) return SavePlaced2D(slice, name);
  kvrImageDataT<short> stored = slice;
  if (storage == SliceStorage::kOnItsSide) PlacedSlicePairs::LayOnItsSide(stored, 0);
  return kvr::SaveImage(&stored, KVR_TYPE_SHORT, name);
}

// How a slice's pixels are laid in its file, each pixel kept where it is in
// the world: as made, along -x and -y (as ITK-based converters store axial
// series), turned 90 degrees (N x M stored M x N), its first axis mirrored.
enum class PixelLayout { kAsMade, kAlongMinusXY, kTurned90, kMirrored };
inline const char* LayoutName(PixelLayout l) {
  return l == PixelLayout::kAsMade ? "as made"
         : l == PixelLayout::kAlongMinusXY ? "along -x -y"
         : l == PixelLayout::kTurned90 ? "turned 90" : "mirrored";
}
// The single slice `image` (N x M x 1) stored as `layout` says: pixel
// (i', j') of the result is pixel P(i', j') of `image`, and its header is
// the image's composed with P, so that the world sees the same slice.
inline kvrImageDataT<short> Relaid(const kvrImageDataT<short>& image, PixelLayout layout) {
  const kvrImageInfo& info = *image.GetImageInfo();
  const int n = info.iSize[0], m = info.iSize[1];
  // P(i', j') = (a i' + b j' + e, c i' + d j' + f).
  int a = 1, b = 0, c = 0, d = 1, e = 0, f = 0, nn = n, mm = m;
  if (layout == PixelLayout::kAlongMinusXY) { a = -1; d = -1; e = n - 1; f = m - 1; }
  if (layout == PixelLayout::kMirrored) { a = -1; e = n - 1; }
  if (layout == PixelLayout::kTurned90) { a = 0; b = -1; e = n - 1; c = 1; d = 0; f = 0; nn = m; mm = n; }
  kvrImageInfo out = info;
  out.iSize[0] = nn;
  out.iSize[1] = mm;
  float spacing[2] = {info.fSpacing[0], info.fSpacing[1]};
  if (layout == PixelLayout::kTurned90) std::swap(spacing[0], spacing[1]);
  out.fSpacing[0] = spacing[0];
  out.fSpacing[1] = spacing[1];
  for (int r = 0; r < 3; ++r) {
    const double x = info.fImageToWorldMatrix[r][0], y = info.fImageToWorldMatrix[r][1];
    out.fImageToWorldMatrix[r][0] = static_cast<float>(a * x + c * y);
    out.fImageToWorldMatrix[r][1] = static_cast<float>(b * x + d * y);
    out.fImageToWorldMatrix[r][3] = static_cast<float>(info.fImageToWorldMatrix[r][3] + e * x + f * y);
  }
  out.UpdateOrientationInfo(3);
  kvrImageDataT<short> relaid;
  relaid.NewImage(3, out.iSize, out.fSpacing, &out);
  for (int j = 0; j < mm; ++j)
    for (int i = 0; i < nn; ++i)
      relaid.GetImageData()[i + static_cast<std::int64_t>(nn) * j] =
          image.GetImageData()[(a * i + b * j + e) + static_cast<std::int64_t>(n) * (c * i + d * j + f)];
  relaid.SetImageInfo(&out);
  return relaid;
}

// An axial slice pair squeezed from a volume as nibabel writes it: 131 mm
// below the origin and off it in x and y, its slices 1.85 mm thick.
constexpr SlicePlane kPlacedAxialPair = {"placed_axial", {0, 0, 1}, 0.0, {-135, -148, 124}, false, 2, 0.0, 0.0, 1.85};
// A picture as the source beside the target of that pair.
constexpr SlicePlane kPictureBesidePlacedAxial = {"picture_source_beside_placed_axial", {0, 0, 1}, 0.0,
                                                  {-135, -148, 124}, false, 2, 0.0, 0.0, 1.85, kPlainSource};

// How a picture's file may write "no placement": both form codes 0 (as
// nibabel writes an array given no affine), the identity, either axis or both
// negated (as ITK-based converters write a PNG read in), other pixel sizes,
// the rounding of a float header (1e-6 mm, 1e-7 radians), the first pixel's
// corner at the origin (its centre half a pixel off); and a 2-D image placed
// at (10, -20, 0), which is a placed slice.
struct PictureHeader {
  const char* name;
  int codes;        // the qform and sform codes (0: no placement written)
  float sign[2];    // of the axes along x and y
  float pixel;      // mm
  float origin[3];  // of the first pixel, mm
  double turn;      // radians about z
  bool placed;      // taken as a placed slice
};
constexpr PictureHeader kPictureHeaders[] = {
    {"codes_0", 0, {1, 1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"identity", 1, {1, 1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"x_negated", 1, {-1, 1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"y_negated", 1, {1, -1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"x_and_y_negated", 1, {-1, -1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"x_and_y_negated_0_5mm", 1, {-1, -1}, 0.5f, {0, 0, 0}, 0.0, false},
    {"identity_2mm", 1, {1, 1}, 2.0f, {0, 0, 0}, 0.0, false},
    {"noise_1e-6mm_1e-7rad", 1, {1, 1}, 1.0f, {1e-6f, -1e-6f, 1e-6f}, 1e-7, false},
    {"half_a_pixel_off", 1, {1, 1}, 1.0f, {0.5f, -0.5f, 0.0f}, 0.0, false},
    {"placed_at_10_-20_0", 1, {1, 1}, 1.0f, {10, -20, 0}, 0.0, true},
};
constexpr int kNumPictureHeaders = sizeof(kPictureHeaders) / sizeof(kPictureHeaders[0]);

// The pixels of `image` (N x M, or N x M x `channels` with each channel the
// same pixels) as a NIfTI-1 file of the header `h`.
inline bool SavePicture(const kvrImageDataT<short>& image, const PictureHeader& h, const std::string& name,
                        int channels = 1) {
  const kvrImageInfo& info = *image.GetImageInfo();
  nifti_1_header hd = PlacedSlicePairs::Header2D(info);
  for (int i = 0; i < 8; ++i) hd.pixdim[i] = 1.0f;
  hd.pixdim[1] = hd.pixdim[2] = h.pixel;
  hd.scl_slope = 1.0f;
  kvrImageDataT<short> pixels = image;
  if (channels > 1) {
    hd.dim[0] = 3;
    hd.dim[3] = static_cast<short>(channels);
    const int size[4] = {info.iSize[0], info.iSize[1], channels, 1};
    const float spacing[4] = {h.pixel, h.pixel, 1.0f, 1.0f};
    pixels.NewImage(3, size, spacing, nullptr);
    const std::int64_t count = static_cast<std::int64_t>(size[0]) * size[1];
    for (int c = 0; c < channels; ++c) std::memcpy(pixels.GetImageData() + c * count, image.GetImageData(), count * 2);
  }
  if (h.codes != 0) {
    mat44 m;
    std::memset(&m, 0, sizeof(m));
    const double c = std::cos(h.turn), s = std::sin(h.turn);
    m.m[0][0] = static_cast<float>(h.sign[0] * h.pixel * c);
    m.m[1][0] = static_cast<float>(h.sign[0] * h.pixel * s);
    m.m[0][1] = static_cast<float>(-h.sign[1] * h.pixel * s);
    m.m[1][1] = static_cast<float>(h.sign[1] * h.pixel * c);
    m.m[2][2] = 1.0f;
    m.m[3][3] = 1.0f;
    for (int r = 0; r < 3; ++r) m.m[r][3] = h.origin[r];
    // The pixel size stays h.pixel as written above.
    PlacedSlicePairs::SetPlacement(hd, m, static_cast<short>(h.codes), false);
  }
  return PlacedSlicePairs::Write2D(hd, pixels, name);
}

// Where the slice beside the pictures lies and how it is stored: the
// README's target (the example file itself, N x M x 1 with an identity
// header), and rows of kPicturesBesideTurnedSlices (axial along +x stored
// 2-D, along -x, along -x and -y as LPS storage keeps it, turned 90 degrees,
// coronal on its side, sagittal).
struct PictureLayout {
  const char* name;
  const char* row;  // of kPicturesBesideTurnedSlices, with "source" or "target" for the picture's role
  SliceStorage storage;
  bool readme;
};
constexpr PictureLayout kPictureLayouts[] = {
    {"readme_target", "axial_as_stored", SliceStorage::kVolumeOfOne, true},
    {"axial_along_x_2d", "axial_as_stored", SliceStorage::k2D, false},
    {"axial_along_minus_x", "axial_along_minus_x", SliceStorage::kVolumeOfOne, false},
    {"axial_lps", "axial_turned_180", SliceStorage::kVolumeOfOne, false},
    {"axial_turned_90", "axial_turned_90", SliceStorage::k2D, false},
    {"coronal_on_its_side", "coronal_as_stored", SliceStorage::kOnItsSide, false},
    {"sagittal", "sagittal_as_stored", SliceStorage::kVolumeOfOne, false},
};
constexpr int kNumPictureLayouts = sizeof(kPictureLayouts) / sizeof(kPictureLayouts[0]);

// A front end's run of target and source into `out` (out.nii.gz written
// beside out's map) with -Reg 0 and the program's identity start: its
// status and its lines.
using PictureRun =
    std::function<std::pair<int, std::string>(const std::string& target, const std::string& source, const std::string& out)>;

// Every header of kPictureHeaders as the picture beside the slice of
// `layout`, in either role: a picture writes the image the same picture with
// an identity header of its pixel size writes (mean grey-level difference
// over the head under half a level) and no "taken as placed" line; the
// placed 2-D image is named as taken as placed because of its header
// (`saysPlaced`: by a front end's line on the planes).
inline void ExpectPicturesHoweverWritten(const PictureRun& run, const PictureLayout& layout, const std::string& dir,
                                         bool saysPlaced = true) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (const char* role : {"source", "target"}) {
    const std::string row = std::string("picture_") + role + "_beside_" + layout.row;
    const SlicePlane* where = nullptr;
    for (const SlicePlane& p : kPicturesBesideTurnedSlices)
      if (row == p.name) where = &p;
    ASSERT_NE(where, nullptr) << row;
    PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(*where, pair));
    const bool pictureSource = where->plain == kPlainSource;
    kvrImageDataT<short> slice = pictureSource ? pair.target : pair.source;
    const kvrImageDataT<short>& picture = pictureSource ? pair.source : pair.target;
    if (layout.readme) {
      kvrImageInfo info = *slice.GetImageInfo();
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
      info.fSpacing[2] = 1.0f;
      info.UpdateOrientationInfo(3);
      slice.SetImageInfo(&info);
    }
    const std::string slicePath = dir + "/slice_" + role + ".nii.gz";
    ASSERT_TRUE(SaveStored(slice, layout.storage, slicePath));
    // The written images of the identity header of each pixel size.
    const auto reference = [](const PictureHeader& h) {
      return h.codes == 1 && h.sign[0] > 0 && h.sign[1] > 0 && h.origin[0] == 0.0f && h.turn == 0.0;
    };
    std::vector<PictureHeader> headers = {{"identity_0_5mm", 1, {1, 1}, 0.5f, {0, 0, 0}, 0.0, false}};
    for (const PictureHeader& h : kPictureHeaders)
      if (reference(h)) headers.push_back(h);
    for (const PictureHeader& h : kPictureHeaders)
      if (!reference(h)) headers.push_back(h);
    std::vector<std::pair<float, kvrImageDataT<short>>> references;
    for (int k = 0; k < static_cast<int>(headers.size()); ++k) {
      const PictureHeader& h = headers[k];
      SCOPED_TRACE(std::string(layout.name) + ", the picture as the " + role + ", " + h.name);
      const std::string picturePath = dir + "/picture_" + role + "_" + std::to_string(k) + ".nii.gz";
      const std::string out = dir + "/result_" + role + "_" + std::to_string(k);
      ASSERT_TRUE(SavePicture(picture, h, picturePath));
      const auto r = pictureSource ? run(slicePath, picturePath, out) : run(picturePath, slicePath, out);
      if (h.placed) {
        // Beside the README's target it lies in the slice's plane: related
        // by the headers with nothing to say.
        if (!layout.readme && saysPlaced) {
          EXPECT_NE(r.second.find("so it is taken as placed there"), std::string::npos) << r.second;
        }
        continue;
      }
      ASSERT_EQ(r.first, 0) << r.second;
      EXPECT_EQ(r.second.find("taken as placed"), std::string::npos) << r.second;
      kvrImageDataT<short> written;
      ASSERT_TRUE(kvr::OpenImageSafe(&written, out + ".nii.gz"));
      const kvrImageDataT<short>* same = nullptr;
      for (const auto& ref : references)
        if (ref.first == h.pixel) same = &ref.second;
      if (reference(h) && same == nullptr) {
        references.emplace_back(h.pixel, written);
        continue;
      }
      ASSERT_NE(same, nullptr);
      ASSERT_EQ(written.GetNumberOfPixels(), same->GetNumberOfPixels());
      short top = 0;
      for (std::int64_t i = 0; i < same->GetNumberOfPixels(); ++i) top = std::max(top, same->GetImageData()[i]);
      double sum = 0.0;
      std::int64_t head = 0;
      for (std::int64_t i = 0; i < same->GetNumberOfPixels(); ++i)
        if (same->GetImageData()[i] > top / 10) {
          sum += std::abs(written.GetImageData()[i] - same->GetImageData()[i]);
          ++head;
        }
      ASSERT_GT(head, 0);
      EXPECT_LT(sum / head, 0.5) << "mean grey-level difference over the head";
    }
  }
}

// A colour picture (N x M x 3) written the ways a picture is: refused as a
// colour picture beside a slice or a picture. Its channels as a slab of three
// slices placed in the world (`placed`) are a volume.
constexpr PictureHeader kColourPictureHeaders[] = {
    {"codes_0", 0, {1, 1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"identity", 1, {1, 1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"x_and_y_negated", 1, {-1, -1}, 1.0f, {0, 0, 0}, 0.0, false},
    {"pixels_0_5mm", 1, {1, 1}, 0.5f, {0, 0, 0}, 0.0, false},
    {"pixels_0_02mm", 1, {1, 1}, 0.02f, {0, 0, 0}, 0.0, false},
    {"origin_1e-6mm", 1, {1, 1}, 1.0f, {1e-6f, 1e-6f, -1e-6f}, 0.0, false},
    {"slab_at_-245_-276_124", 1, {1, 1}, 1.0f, {-245, -276, 124}, 0.0, true},
};

// A 2-D image at `origin`, turned by `turn` degrees in its plane and then
// tilted by `tilt` degrees about x: a placed slice, whatever its pixels.
inline kvrImageDataT<short> Placed2D(const kvrImageDataT<short>& pixels, const float (&origin)[3], double turn,
                                     double tilt) {
  kvrImageDataT<short> image = pixels;
  kvrImageInfo info = *image.GetImageInfo();
  double Rz[3][3], Rx[3][3];
  const double z[3] = {0, 0, 1}, x[3] = {1, 0, 0};
  PlacedSlicePairs::Rotation(z, turn, Rz);
  PlacedSlicePairs::Rotation(x, tilt, Rx);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double v = 0.0;
      for (int k = 0; k < 3; ++k) v += Rx[r][k] * Rz[k][c];
      info.fImageToWorldMatrix[r][c] = static_cast<float>(v * info.fSpacing[c]);
    }
    info.fImageToWorldMatrix[r][3] = origin[r];
  }
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
  return image;
}

// The rules of a front end's relation that its set-up holds, each run with
// the program's start (-pre 1 -Reg 0) through `run` (which writes out.AFF)
// and `read` (the matrix of out.AFF):
// - the relation is decided on the images as read: an axial slice of an
//   identity header stored N x M x 1 (a picture once taken as 2-D) beside a
//   coronal 2-D slice is refused "tilted by 90 degrees", in either role;
// - the frames follow that decision: a 111 x 129 picture beside the slice of
//   an identity header stored N x M x 1 starts with the centres aligned
//   (each in its own frame), not the world's identity (84 mm off);
// - a picture with the slice's pixel count and a size of its own (221 x 257
//   of 0.8 mm beside a slice of 1 mm) is taken on its own size: the start
//   maps mm onto mm (no scale of 1.25);
// - a 2-D image turned 20 degrees in its plane at the origin, tilted 30
//   degrees out of it, or placed at (10, -20, 0), beside a slice in another
//   plane, is a placed slice, and the line about its plane says it is taken
//   as placed because of its header.
inline void ExpectTheRelationRules(const PictureRun& run, const std::function<bool(const std::string&, float*)>& read,
                                   const std::string& dir) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kCoronalSourceAxialTarget, pair));
  // The axial target of an identity header (its thickness 1 mm), N x M x 1:
  // a picture; and the same placed kBaseZ mm above the origin.
  kvrImageDataT<short> axial = pair.target, placedAxial;
  {
    kvrImageInfo info = *axial.GetImageInfo();
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? 1.0f : 0.0f;
    info.fSpacing[2] = 1.0f;
    info.UpdateOrientationInfo(3);
    axial.SetImageInfo(&info);
    placedAxial = axial;
    info.fImageToWorldMatrix[2][3] = static_cast<float>(PlacedSlicePairs::kBaseZ);
    info.UpdateOrientationInfo(3);
    placedAxial.SetImageInfo(&info);
  }
  const std::string axialPath = dir + "/axial.nii.gz", coronalPath = dir + "/coronal.nii.gz";
  const std::string placedPath = dir + "/placed_axial.nii.gz";
  ASSERT_TRUE(kvr::SaveImage(&axial, KVR_TYPE_SHORT, axialPath));
  ASSERT_TRUE(kvr::SaveImage(&placedAxial, KVR_TYPE_SHORT, placedPath));
  ASSERT_TRUE(SavePlaced2D(pair.source, coronalPath));
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "the N x M x 1 slice as the source" : "the N x M x 1 slice as the target");
    // Placed: refused beside the coronal slice stored 2-D, as stored 3-D.
    auto r = swapped ? run(coronalPath, placedPath, dir + "/refused") : run(placedPath, coronalPath, dir + "/refused");
    EXPECT_EQ(r.first, 1) << r.second;
    EXPECT_NE(r.second.find("is tilted by 90 degrees"), std::string::npos) << r.second;
    // With no placement: a picture, taken in the coronal slice's pixel order.
    r = swapped ? run(coronalPath, axialPath, dir + "/picture") : run(axialPath, coronalPath, dir + "/picture");
    EXPECT_EQ(r.first, 0) << r.second;
    EXPECT_NE(r.second.find("is a picture (a single slice with no placement) and is taken in the pixel order of"),
              std::string::npos)
        << r.second;
  }
  // A 111 x 129 picture (every other pixel of the slice, 1 mm) as the source.
  const kvrImageInfo& full = *axial.GetImageInfo();
  kvrImageInfo info = full;
  info.iDimension = 2;
  info.iSize[0] = (full.iSize[0] + 1) / 2;
  info.iSize[1] = (full.iSize[1] + 1) / 2;
  info.iSize[2] = 1;
  kvrImageDataT<short> small;
  small.NewImage(2, info.iSize, info.fSpacing, &info);
  for (int y = 0; y < info.iSize[1]; ++y)
    for (int x = 0; x < info.iSize[0]; ++x)
      small.GetImageData()[x + static_cast<std::int64_t>(info.iSize[0]) * y] =
          axial.GetImageData()[2 * x + static_cast<std::int64_t>(full.iSize[0]) * 2 * y];
  small.SetImageInfo(&info);
  ASSERT_TRUE(PlacedSlicePairs::SavePlain(small, dir + "/small.nii.gz"));
  {
    SCOPED_TRACE("a 111 x 129 picture beside an N x M x 1 slice of an identity header");
    const auto r = run(axialPath, dir + "/small.nii.gz", dir + "/centres");
    ASSERT_EQ(r.first, 0) << r.second;
    float m[16];
    ASSERT_TRUE(read(dir + "/centres.AFF", m));
    const double t[3] = {(full.iSize[0] - 1) / 2.0, (full.iSize[1] - 1) / 2.0, 0.0};
    const double s[3] = {(info.iSize[0] - 1) / 2.0, (info.iSize[1] - 1) / 2.0, 0.0};
    for (int row = 0; row < 3; ++row)
      EXPECT_NEAR(m[4 * row] * t[0] + m[4 * row + 1] * t[1] + m[4 * row + 2] * t[2] + m[4 * row + 3], s[row], 0.01)
          << "the target's centre taken onto the source's, row " << row;
  }
  {
    SCOPED_TRACE("a 221 x 257 picture of 0.8 mm beside a slice of 1 mm");
    const PictureHeader own = {"own_0_8mm", 1, {1, 1}, 0.8f, {0, 0, 0}, 0.0, false};
    ASSERT_TRUE(SavePicture(axial, own, dir + "/own.nii.gz"));
    const auto r = run(coronalPath, dir + "/own.nii.gz", dir + "/own_result");
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_EQ(r.second.find("export of the slice"), std::string::npos) << r.second;
    float m[16];
    ASSERT_TRUE(read(dir + "/own_result.AFF", m));
    for (int c = 0; c < 2; ++c)
      EXPECT_NEAR(std::sqrt(m[c] * m[c] + m[4 + c] * m[4 + c] + m[8 + c] * m[8 + c]), 1.0, 1e-3) << "column " << c;
  }
  // Placed 2-D images beside the coronal slice, in either role.
  struct Placed {
    const char* name;
    float origin[3];
    double turn, tilt;
    const char* said;
  };
  const Placed placed[] = {
      {"turned 20 degrees at the origin", {0, 0, 0}, 20.0, 0.0, "lays its axes along (0.94, 0.342, 0)"},
      {"tilted 30 degrees at the origin", {0, 0, 0}, 0.0, 30.0, "lays its axes along (1, 0, 0) and (0, 0.866, 0.5)"},
      {"at (10, -20, 0)", {10, -20, 0}, 0.0, 0.0, "puts its first pixel at (10, -20, 0) mm"},
  };
  for (const Placed& p : placed)
    for (bool asTarget : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (asTarget ? ", as the target" : ", as the source"));
      kvrImageDataT<short> image = Placed2D(small, p.origin, p.turn, p.tilt);
      ASSERT_TRUE(SavePlaced2D(image, dir + "/placed2d.nii.gz"));
      const auto r = asTarget ? run(dir + "/placed2d.nii.gz", coronalPath, dir + "/placed")
                              : run(coronalPath, dir + "/placed2d.nii.gz", dir + "/placed");
      EXPECT_NE(r.second.find("is tilted by"), std::string::npos) << r.second;
      EXPECT_NE(r.second.find(p.said), std::string::npos) << r.second;
      EXPECT_NE(r.second.find("so it is taken as placed there; to register it as a picture"), std::string::npos)
          << r.second;
    }
}

// Starts read from files beside pictures. A picture of the slice's pixels
// (the PD slice moved by the known map, or the T1 slice) beside the placed
// slice, in either role, the slice laid in its file as each layout says and
// stored 2-D, N x M x 1 or 1 x N x M: axial along +x, along -x (turned 180
// degrees about y, its normal along -z; or mirrored, its normal along +z),
// along -x and -y (as ITK-based converters store axial series), turned 90
// degrees, coronal and sagittal. `row` is the pair of kPicturesBesideSlices
// with the picture as the source (the row after it: as the target).
struct StartLayout {
  const char* name;
  int row;
  PixelLayout layout;
  bool axial;  // the slice's plane parallel to the picture's (the world's identity keeps it)
};
constexpr StartLayout kStartLayouts[] = {
    {"axial_along_x", 0, PixelLayout::kAsMade, true},
    {"axial_along_minus_x", 2, PixelLayout::kAsMade, true},
    {"axial_mirrored_along_minus_x", 0, PixelLayout::kMirrored, true},
    {"axial_along_minus_x_minus_y", 0, PixelLayout::kAlongMinusXY, true},
    {"axial_turned_90", 0, PixelLayout::kTurned90, true},
    {"coronal", 4, PixelLayout::kAsMade, false},
    {"sagittal", 6, PixelLayout::kAsMade, false},
};
constexpr int kNumStartLayouts = sizeof(kStartLayouts) / sizeof(kStartLayouts[0]);

// The start files given: the known map as written (every digit); the known
// map as a peer's result converted to a world map between a 3 mm slice and a
// 1 mm picture writes it (its third column a third long, 4 decimals); the
// known map mirrored in the source's plane (about the line along its second
// axis through its centre); the world's identity.
enum class StartForm { kKnownMap, kConverted, kMirrored, kIdentity };
inline const char* StartFormName(StartForm f) {
  return f == StartForm::kKnownMap ? "the known map"
         : f == StartForm::kConverted ? "the known map converted from a peer"
         : f == StartForm::kMirrored ? "the known map mirrored" : "the identity";
}

// The unit normal of the single slice `image`'s plane and its grid centre
// (world mm).
inline void PlaneOf(const kvrImageDataT<short>& image, double (&normal)[3], double (&centre)[3]) {
  const kvrImageInfo& info = *image.GetImageInfo();
  double x[3], y[3];
  for (int r = 0; r < 3; ++r) {
    x[r] = info.fImageToWorldMatrix[r][0];
    y[r] = info.fImageToWorldMatrix[r][1];
    centre[r] = info.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c)
      if (info.iSize[c] > 1) centre[r] += info.fImageToWorldMatrix[r][c] * (info.iSize[c] - 1) * 0.5;
  }
  normal[0] = x[1] * y[2] - x[2] * y[1];
  normal[1] = x[2] * y[0] - x[0] * y[2];
  normal[2] = x[0] * y[1] - x[1] * y[0];
  const double l = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  for (double& v : normal) v /= l;
}

// The start of `form` for the pair `pair` (its target and source as given to
// the program, the known map pair.map), as 16 row-major entries.
inline void StartOf(const PlacedSlicePair& pair, StartForm form, double (&out)[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = form == StartForm::kIdentity ? (r == c ? 1.0 : 0.0) : pair.map[r][c];
  if (form == StartForm::kConverted) {
    // M' = M (I + (1/3 - 1) n n^T) about the target's centre: the same on
    // the target's plane, a third along its normal.
    double n[3], c[3];
    PlaneOf(pair.target, n, c);
    double S[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) S[r][k] += (1.0 / 3.0 - 1.0) * n[r] * n[k];
      for (int k = 0; k < 3; ++k) S[r][3] -= (1.0 / 3.0 - 1.0) * n[r] * n[k] * c[k];
    }
    double m[4][4];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) {
        m[r][k] = 0.0;
        for (int j = 0; j < 4; ++j) m[r][k] += out[r][j] * S[j][k];
      }
    std::memcpy(out, m, sizeof(m));
  } else if (form == StartForm::kMirrored) {
    // F M, F the mirror across the line of the source's plane along its
    // second axis through its centre: p - 2 e (e . (p - c)), e its first axis.
    const kvrImageInfo& info = *pair.source.GetImageInfo();
    double e[3], n[3], c[3];
    PlaneOf(pair.source, n, c);
    const double l = std::sqrt(info.fImageToWorldMatrix[0][0] * info.fImageToWorldMatrix[0][0] +
                               info.fImageToWorldMatrix[1][0] * info.fImageToWorldMatrix[1][0] +
                               info.fImageToWorldMatrix[2][0] * info.fImageToWorldMatrix[2][0]);
    for (int r = 0; r < 3; ++r) e[r] = info.fImageToWorldMatrix[r][0] / l;
    double F[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) {
        F[r][k] -= 2.0 * e[r] * e[k];
        F[r][3] += 2.0 * e[r] * e[k] * c[k];
      }
    double m[4][4];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) {
        m[r][k] = 0.0;
        for (int j = 0; j < 4; ++j) m[r][k] += F[r][j] * out[j][k];
      }
    std::memcpy(out, m, sizeof(m));
  }
}

// The matrix `m` as a plain matrix file (four rows of four numbers) with
// `decimals` decimals (-1: every digit of a double).
inline bool WriteMatrixFile(const double (&m)[4][4], const std::string& name, int decimals = -1) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) return false;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      std::fprintf(f, decimals < 0 ? "%.*g%s" : "%.*f%s", decimals < 0 ? 17 : decimals, m[r][c],
                   c == 3 ? "\n" : "\t");
  return std::fclose(f) == 0;
}

// The pixels of `written` (on the target's grid, in its pixel order) that
// differ by more than 2 grey levels from the source resampled (linear)
// through `map` (target world -> source world) at each target pixel, where
// that lands on the source's slice (a pixel off its grid by its border
// skipped); `compared` the pixels looked at.
inline std::int64_t PixelsOffTheMap(const kvrImageDataT<short>& written, const kvrImageDataT<short>& target,
                                    const kvrImageDataT<short>& source, const double (&map)[4][4],
                                    std::int64_t* compared) {
  kvrImageModelingLinearT<short, float> model;
  model.SetImage(const_cast<kvrImageDataT<short>*>(&source));
  const int* n = target.GetImageInfo()->iSize;
  const int* m = source.GetImageInfo()->iSize;
  std::int64_t off = 0, looked = 0;
  if (written.GetNumberOfPixels() != target.GetNumberOfPixels()) return -1;
  for (int y = 0; y < n[1]; ++y)
    for (int x = 0; x < n[0]; ++x) {
      float p[4] = {float(x), float(y), 0.0f, 0.0f};
      target.ImageToWorld(p);
      float q[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int r = 0; r < 3; ++r) q[r] = static_cast<float>(map[r][0] * p[0] + map[r][1] * p[1] + map[r][2] * p[2] + map[r][3]);
      source.WorldToImage(q);
      if (!(q[0] >= 1.0f && q[1] >= 1.0f && q[0] <= m[0] - 2 && q[1] <= m[1] - 2)) continue;
      const float want = model.GetPixelFloatValueWithCheck(q[0], q[1], 0.0f, 0.0f);
      const short got = written.GetImageData()[x + static_cast<std::int64_t>(n[0]) * y];
      ++looked;
      off += std::fabs(got - want) > 2.0f;
    }
  if (compared != nullptr) *compared = looked;
  return off;
}

// The largest distance (mm) between where two maps (16 row-major entries;
// 4 x 4) take the corners and the centre of the target's grid, along the
// plane of `source` where given (a start put onto the source's plane from a
// parallel one, as the world's identity beside a picture is).
inline double MapsApart(const kvrImageDataT<short>& target, const float* found, const double (&map)[4][4],
                        const kvrImageDataT<short>* source = nullptr) {
  double normal[3] = {0.0, 0.0, 0.0}, centre[3];
  if (source != nullptr) PlaneOf(*source, normal, centre);
  const int* n = target.GetImageInfo()->iSize;
  double worst = 0.0;
  const float at[5][2] = {{0, 0}, {float(n[0] - 1), 0}, {0, float(n[1] - 1)}, {float(n[0] - 1), float(n[1] - 1)},
                          {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f}};
  for (const auto& a : at) {
    float p[4] = {a[0], a[1], 0, 0};
    target.ImageToWorld(p);
    double d[3], along = 0.0;
    for (int r = 0; r < 3; ++r) {
      double want = map[r][3], got = found[4 * r + 3];
      for (int k = 0; k < 3; ++k) {
        want += map[r][k] * p[k];
        got += static_cast<double>(found[4 * r + k]) * p[k];
      }
      d[r] = want - got;
      along += d[r] * normal[r];
    }
    double sum = 0.0;
    for (int r = 0; r < 3; ++r) sum += (d[r] - along * normal[r]) * (d[r] - along * normal[r]);
    worst = std::max(worst, std::sqrt(sum));
  }
  return worst;
}

// The pair of `layout` with the picture in the role `pictureTarget` says, the
// placed slice relaid as the layout says (every pixel where it was in the
// world: the known map unchanged).
inline bool MakeStartPair(const PlacedSlicePairs& pairs, const StartLayout& layout, bool pictureTarget,
                          PlacedSlicePair& out) {
  if (!pairs.Make(kPicturesBesideSlices[layout.row + (pictureTarget ? 1 : 0)], out)) return false;
  kvrImageDataT<short>& slice = pictureTarget ? out.source : out.target;
  slice = Relaid(slice, layout.layout);
  return true;
}

// A front end run with `args` (the caller adds its own options): its status
// and standard error.
struct FrontEndOutcome {
  int status;
  std::string err;
};
using FrontEndRun = std::function<FrontEndOutcome(const std::vector<std::string>& args)>;

// Colour pictures however written (kColourPictureHeaders, 3 channels)
// beside a placed axial slice and beside a picture, in either role: refused
// as colour with status 1 and no result written; the row with a real
// placement is no colour picture. `run` runs a front end on a target and a
// source with the result named `out` and gives its status and standard error.
inline void ExpectColourPicturesRefusedAsColour(
    const std::string& dir,
    const std::function<std::pair<int, std::string>(const std::string&, const std::string&, const std::string&)>& run) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kPicturesBesideSlices[0], pair));  // a picture source beside an axial slice
  ASSERT_TRUE(kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, dir + "/slice.nii.gz"));
  ASSERT_TRUE(PlacedSlicePairs::SavePlain(pair.source, dir + "/picture.nii.gz"));
  const std::string result = dir + "/result", written = result + ".AFF";
  for (const PictureHeader& h : kColourPictureHeaders) {
    ASSERT_TRUE(SavePicture(pair.source, h, dir + "/colour.nii.gz", 3));
    for (const char* other : {"slice.nii.gz", "picture.nii.gz"})
      for (bool asTarget : {false, true}) {
        SCOPED_TRACE(std::string(h.name) + " beside " + other + (asTarget ? ", as the target" : ", as the source"));
        const std::string a = dir + "/colour.nii.gz", b = dir + "/" + other;
        std::remove(written.c_str());
        const auto r = run(asTarget ? a : b, asTarget ? b : a, result);
        if (h.placed) {
          EXPECT_EQ(r.second.find("colour picture"), std::string::npos) << r.second;
        } else {
          EXPECT_EQ(r.first, 1) << r.second;
          EXPECT_NE(r.second.find("a colour picture (3 values a pixel"), std::string::npos) << r.second;
          EXPECT_FALSE(std::ifstream(written).good()) << written;
        }
      }
  }
}

// The largest difference between the pixels of two images written by a
// front end, -1 when either cannot be read or their grids differ in size.
inline int LargestDifference(const std::string& a, const std::string& b) {
  kvrImageDataT<short> x, y;
  if (!kvr::OpenImageSafe(&x, a) || !kvr::OpenImageSafe(&y, b) || x.GetNumberOfPixels() != y.GetNumberOfPixels())
    return -1;
  int worst = 0;
  for (std::int64_t i = 0; i < x.GetNumberOfPixels(); ++i)
    worst = std::max(worst, std::abs(x.GetImageData()[i] - y.GetImageData()[i]));
  return worst;
}

// Every start form given with -pre 0 FILE -Reg 0 beside the pictures of
// `layout`, stored every way, in either role: the map written is the start
// (0.02 mm at the target's corners) and the image written is the source
// resampled through it (fewer than 1 in 200 pixels off by more than 2 grey
// levels); the front end's own -pre 1 result given back writes the same
// image (1 grey level). With a `schedule` (the README's 2-D line), a full
// run from the known map of the 2-D slice beside its picture as the source
// stays at the known map (0.2 mm over the head).
inline void ExpectStartsFromFilesTakenAsTheyAre(const char* frontEnd, const StartLayout& layout,
                                                const FrontEndRun& run,
                                                const std::vector<std::string>& schedule = {}) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  for (SliceStorage storage : {SliceStorage::k2D, SliceStorage::kVolumeOfOne, SliceStorage::kOnItsSide})
    for (bool pictureTarget : {false, true}) {
      SCOPED_TRACE(std::string(frontEnd) + ", " + layout.name + ", " + StorageName(storage) +
                   (pictureTarget ? ", the picture as the target" : ", the picture as the source"));
      PlacedSlicePair pair;
      ASSERT_TRUE(MakeStartPair(pairs, layout, pictureTarget, pair));
      ScratchDir dir;
      const std::string target = dir.File("target.nii.gz"), source = dir.File("source.nii.gz");
      ASSERT_TRUE(pictureTarget ? PlacedSlicePairs::SavePlain(pair.target, target)
                                : SaveStored(pair.target, storage, target));
      ASSERT_TRUE(pictureTarget ? SaveStored(pair.source, storage, source)
                                : PlacedSlicePairs::SavePlain(pair.source, source));
      const auto given = [&](const std::string& start, const std::string& out) {
        return run({"-target", target, "-source", source, "-o", dir.File(out), "-pre", "0", start, "-Reg", "0"});
      };
      const std::string mirrorSaid = "mirrors the picture against the slice's pixel order";
      // The known map in every storage; each other form in one, another for
      // each layout.
      const int storageIndex = static_cast<int>(storage), layoutIndex = static_cast<int>(&layout - kStartLayouts);
      for (StartForm form : {StartForm::kKnownMap, StartForm::kConverted, StartForm::kMirrored, StartForm::kIdentity}) {
        if (form == StartForm::kIdentity && !layout.axial) continue;
        if (form != StartForm::kKnownMap && (static_cast<int>(form) + layoutIndex) % 3 != storageIndex) continue;
        SCOPED_TRACE(StartFormName(form));
        double start[4][4];
        StartOf(pair, form, start);
        const std::string file = dir.File("start.mat");
        ASSERT_TRUE(WriteMatrixFile(start, file, form == StartForm::kConverted ? 4 : -1));
        if (form == StartForm::kConverted) {
          // As the file holds it.
          float read[16];
          ASSERT_TRUE(ReadWrittenMatrix(file, read));
          for (int i = 0; i < 16; ++i) start[i / 4][i % 4] = read[i];
        }
        const FrontEndOutcome o = given(file, "out");
        ASSERT_EQ(o.status, 0) << o.err;
        // Said where the start mirrors the picture against the slice's pixel
        // order (the known map does beside a slice relaid mirrored), and
        // kept.
        if (form != StartForm::kIdentity) {
          EXPECT_EQ(o.err.find(mirrorSaid) != std::string::npos,
                    (form == StartForm::kMirrored) != (layout.layout == PixelLayout::kMirrored))
              << o.err;
        }
        float m[16];
        ASSERT_TRUE(ReadWrittenMatrix(dir.File("out.AFF"), m));
        EXPECT_LT(MapsApart(pair.target, m, start, &pair.source), 0.02);
        kvrImageDataT<short> written;
        ASSERT_TRUE(kvr::OpenImageSafe(&written, dir.File("out.nii.gz")));
        std::int64_t compared = 0;
        const std::int64_t off = PixelsOffTheMap(written, pair.target, pair.source, start, &compared);
        EXPECT_GT(compared, pair.target.GetNumberOfPixels() / 4);
        EXPECT_TRUE(off >= 0 && off < compared / 200) << off << " of " << compared << " pixels off the map";
      }
      // The front end's own result given back.
      ASSERT_EQ(run({"-target", target, "-source", source, "-o", dir.File("first"), "-pre", "1", "-Reg", "0"}).status, 0);
      const FrontEndOutcome again = given(dir.File("first.AFF"), "again");
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err.find(mirrorSaid), std::string::npos) << again.err;
      EXPECT_EQ(LargestDifference(dir.File("first.nii.gz"), dir.File("again.nii.gz")), 0);
      if (schedule.empty() || storage != SliceStorage::k2D || pictureTarget) continue;
      // A full run from the known map stays there.
      ASSERT_TRUE(WriteMatrixFile(pair.map, dir.File("known.mat")));
      std::vector<std::string> args = {"-target", target, "-source", source, "-o", dir.File("full"),
                                       "-notsaveimage", "-pre", "0", dir.File("known.mat")};
      for (std::size_t i = 0; i < schedule.size(); ++i) {
        if (schedule[i] == "-pre") {
          ++i;  // the start is the file's
          continue;
        }
        args.push_back(schedule[i]);
      }
      const FrontEndOutcome full = run(args);
      ASSERT_EQ(full.status, 0) << full.err;
      float found[16];
      ASSERT_TRUE(ReadWrittenMatrix(dir.File("full.AFF"), found));
      const double error = MeanDistanceOverSlice(pair, found);
      std::printf("%s, %s: a full run from the known map ends %.4f mm from it\n", frontEnd, layout.name, error);
      EXPECT_LT(error, 0.2);
    }
}

// The parts the slice tables are split in by the tests that run every row
// (each part a test of its own, so that ctest runs them side by side).
constexpr int kSlicePlaneShards = 4;

// The pixels of `written` that differ from `expected` by more than a grey
// level (-1 when their counts differ or the file is unreadable).
inline std::int64_t PixelsDiffering(const std::string& written, const kvrImageDataT<short>& expected) {
  kvrImageDataT<short> image;
  if (!kvr::OpenImageSafe(&image, written) || image.GetNumberOfPixels() != expected.GetNumberOfPixels()) return -1;
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
    n += std::abs(image.GetImageData()[i] - expected.GetImageData()[i]) > 1;
  return n;
}

}  // namespace kvrtest
