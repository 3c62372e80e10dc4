#pragma once
// Starts given from files that tilt the slices' plane out of itself: the
// known map of a slice pair composed with a small tilt about one of the
// target slice's in-plane axes through its centre, written as a plain matrix
// (.mat) and as an affine text (.AFF), for either front end.
//
//   kvrtest::ExpectTiltedStartsPutOnThePlane("kvralign", kvrtest::kTiltedStartPairs[k], run);
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrWrittenMatrix.h"

namespace kvrtest {

// The pairs: the README's 2-D pair as its files are (two pictures in one
// plane along the world's axes), the placed axial pair (one plane along the
// world's axes, 131 mm below the origin, 1.85 mm thick), the pair tilted 25
// degrees (one plane, turned into the target's frame), a coronal pair, and a
// picture beside an axial slice turned 90 degrees in its plane, as the
// source and as the target (each in its own frame, in pixel order).
struct TiltedStartPair {
  const char* name;
  const SlicePlane* plane;        // null: the README pair, or a start layout's
  const StartLayout* layout;      // a picture beside a slice of this layout
  bool pictureTarget;
};
constexpr TiltedStartPair kTiltedStartPairs[] = {
    {"readme_2d_pair", nullptr, nullptr, false},
    {"placed_axial", &kPlacedAxialPair, nullptr, false},
    {"tilted_25", &kSlicePlanes[3], nullptr, false},
    {"coronal", &kSlicePlanes[4], nullptr, false},
    {"picture_source_beside_slice_turned_90", nullptr, &kStartLayouts[4], false},
    {"picture_target_beside_slice_turned_90", nullptr, &kStartLayouts[4], true},
};
constexpr int kNumTiltedStartPairs = sizeof(kTiltedStartPairs) / sizeof(kTiltedStartPairs[0]);
inline void PrintTo(const TiltedStartPair& p, std::ostream* os) { *os << p.name; }

// A tilt of the start: `degrees` about the target's first (0) or second (1)
// grid axis through its grid centre. 0.003 degrees (5e-5 radians) is within
// the rounding of a header (the tolerance of a plane, 1e-4 radians), though
// it takes the corners of the example slice 0.009 mm off the plane, more
// than the tolerance of a position (1e-3 mm): the plane is kept, nothing
// said.
struct StartTilt {
  double degrees;
  int axis;
};
constexpr StartTilt kStartTilts[] = {{0.0, 0}, {0.003, 1}, {1.0, 0}, {5.0, 1}, {10.0, 0}};
// Whether a tilt is beyond the tolerance of a plane.
inline bool TiltSaid(const StartTilt& t) { return t.degrees > 0.0058; }

// The pair of `row`: the README pair read from its files (its known map from
// the sample data's README), or made by PlacedSlicePairs.
inline bool MakeTiltedStartPair(const TiltedStartPair& row, PlacedSlicePair& out) {
  if (row.plane == nullptr && row.layout == nullptr) {
    const std::string dir = std::string(KVR_DATA_DIR) + "/brain2d/";
    if (!kvr::OpenImageSafe(&out.target, dir + "t1_border20.nii.gz") ||
        !kvr::OpenImageSafe(&out.source, dir + "pd_r10x13y17.nii.gz"))
      return false;
    // Target pixel (i, j) lies at R (i - 110, j - 128) + (110, 128) +
    // (13.094, 15.922) of the source, R a turn of +10 degrees; 1 mm pixels at
    // the origin.
    const double a = 10.0 * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const double m[4][4] = {{c, -s, 0.0, -c * 110.0 + s * 128.0 + 110.0 + 13.094},
                            {s, c, 0.0, -s * 110.0 - c * 128.0 + 128.0 + 15.922},
                            {0.0, 0.0, 1.0, 0.0},
                            {0.0, 0.0, 0.0, 1.0}};
    std::memcpy(out.map, m, sizeof(m));
    return true;
  }
  const PlacedSlicePairs pairs;
  if (!pairs.ok()) return false;
  if (row.layout != nullptr) return MakeStartPair(pairs, *row.layout, row.pictureTarget, out);
  return pairs.Make(*row.plane, out);
}

// Saves a made pair as the program is given it: placed slices as made, a
// picture with an identity header.
inline bool SaveTiltedStartPair(const TiltedStartPair& row, const PlacedSlicePair& pair, const std::string& target,
                                const std::string& source) {
  if (row.layout != nullptr)
    return (row.pictureTarget ? PlacedSlicePairs::SavePlain(pair.target, target)
                              : SaveStored(pair.target, SliceStorage::k2D, target)) &&
           (row.pictureTarget ? SaveStored(pair.source, SliceStorage::k2D, source)
                              : PlacedSlicePairs::SavePlain(pair.source, source));
  return kvr::SaveImage(const_cast<kvrImageDataT<short>*>(&pair.target), KVR_TYPE_SHORT, target) &&
         kvr::SaveImage(const_cast<kvrImageDataT<short>*>(&pair.source), KVR_TYPE_SHORT, source);
}

// The known map of `pair` composed with `tilt` (S = K T, T the tilt about
// the target's axis through its grid centre); `moved` the largest distance
// (mm) the tilt takes a corner or the centre of the target's grid.
inline void TiltedStart(const PlacedSlicePair& pair, const StartTilt& tilt, double (&out)[4][4], double* moved) {
  const kvrImageInfo& info = *pair.target.GetImageInfo();
  double normal[3], centre[3], e[3];
  PlaneOf(pair.target, normal, centre);
  double l = 0.0;
  for (int r = 0; r < 3; ++r) l += info.fImageToWorldMatrix[r][tilt.axis] * info.fImageToWorldMatrix[r][tilt.axis];
  for (int r = 0; r < 3; ++r) e[r] = info.fImageToWorldMatrix[r][tilt.axis] / std::sqrt(l);
  // Rodrigues: R = I + sin K + (1 - cos) K^2 about e.
  const double a = tilt.degrees * 3.14159265358979323846 / 180.0, s = std::sin(a), c = std::cos(a);
  const double K[3][3] = {{0, -e[2], e[1]}, {e[2], 0, -e[0]}, {-e[1], e[0], 0}};
  double T[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      double kk = 0.0;
      for (int j = 0; j < 3; ++j) kk += K[r][j] * K[j][k];
      T[r][k] = (r == k ? 1.0 : 0.0) + s * K[r][k] + (1.0 - c) * kk;
    }
  for (int r = 0; r < 3; ++r) {
    T[r][3] = centre[r];
    for (int k = 0; k < 3; ++k) T[r][3] -= T[r][k] * centre[k];
  }
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) {
      out[r][k] = 0.0;
      for (int j = 0; j < 4; ++j) out[r][k] += pair.map[r][j] * T[j][k];
    }
  const int* n = info.iSize;
  *moved = 0.0;
  const float at[5][2] = {{0, 0}, {float(n[0] - 1), 0}, {0, float(n[1] - 1)}, {float(n[0] - 1), float(n[1] - 1)},
                          {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f}};
  for (const auto& q : at) {
    float p[4] = {q[0], q[1], 0, 0};
    pair.target.ImageToWorld(p);
    double d = 0.0;
    for (int r = 0; r < 3; ++r) {
      double tp = T[r][3];
      for (int k = 0; k < 3; ++k) tp += T[r][k] * p[k];
      d += (tp - p[r]) * (tp - p[r]);
    }
    *moved = std::max(*moved, std::sqrt(d));
  }
}

// The matrix `m` as an affine text kvr writes (its parameters and block).
inline bool WriteAffineText(const double (&m)[4][4], const std::string& name) {
  float f[16];
  for (int i = 0; i < 16; ++i) f[i] = static_cast<float>(m[i / 4][i % 4]);
  kvrTransformAffine affine;
  const float centre[4] = {0, 0, 0, 0};
  return affine.SetTransformFromMatrix(f, centre, 1e-7f) && affine.SaveTransform2Disc(name);
}

// How many lines of `err` hold `text`.
inline int LinesHolding(const std::string& err, const std::string& text) {
  int count = 0;
  for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++count;
  return count;
}

// The number after `before` in `err` (NaN where there is none).
inline double NumberAfter(const std::string& err, const std::string& before) {
  const std::size_t at = err.find(before);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(err.c_str() + at + before.size(), nullptr);
}

// Every tilt of kStartTilts, as a .mat and an .AFF, given with -pre 0 FILE
// -Reg 0 through `run` beside the pair of `row`: the map written is the
// known map (0.02 mm at the target's corners and centre, along the source's
// plane), the image written the source resampled through it (fewer than 1 in
// 200 pixels off by 2 grey levels, over more than a quarter of the target);
// a tilted start is said in one line with how far putting it on the plane
// moved the target's corners (within 2 % and 0.01 mm of the tilt's own
// motion there), the untilted one and the one within the rounding of a
// header in none.
inline void ExpectTiltedStartsPutOnThePlane(const char* frontEnd, const TiltedStartPair& row, const FrontEndRun& run) {
  PlacedSlicePair pair;
  ASSERT_TRUE(MakeTiltedStartPair(row, pair));
  ScratchDir dir;
  // The README pair as its files are.
  const bool readme = row.plane == nullptr && row.layout == nullptr;
  const std::string data = std::string(KVR_DATA_DIR) + "/brain2d/";
  const std::string target = readme ? data + "t1_border20.nii.gz" : dir.File("target.nii.gz");
  const std::string source = readme ? data + "pd_r10x13y17.nii.gz" : dir.File("source.nii.gz");
  if (!readme) {
    ASSERT_TRUE(SaveTiltedStartPair(row, pair, target, source));
  }
  const std::string said = "is put on the source's plane, which moves the target's corners and centre by up to ";
  for (const StartTilt& tilt : kStartTilts)
    for (const char* form : {".mat", ".AFF"}) {
      SCOPED_TRACE(std::string(frontEnd) + ", " + row.name + ", tilted " + std::to_string(tilt.degrees) +
                   " degrees about axis " + std::to_string(tilt.axis) + ", " + form);
      double start[4][4], moved = 0.0;
      TiltedStart(pair, tilt, start, &moved);
      const std::string file = dir.File(std::string("start") + form);
      ASSERT_TRUE(std::string(form) == ".mat" ? WriteMatrixFile(start, file) : WriteAffineText(start, file));
      const FrontEndOutcome o =
          run({"-target", target, "-source", source, "-o", dir.File("out"), "-pre", "0", file, "-Reg", "0"});
      ASSERT_EQ(o.status, 0) << o.err;
      if (!TiltSaid(tilt)) {
        EXPECT_EQ(LinesHolding(o.err, said), 0) << o.err;
      } else {
        EXPECT_EQ(LinesHolding(o.err, said), 1) << o.err;
        EXPECT_NEAR(NumberAfter(o.err, said), moved, 0.01 + 0.02 * moved) << o.err;
      }
      float m[16];
      ASSERT_TRUE(ReadWrittenMatrix(dir.File("out.AFF"), m));
      EXPECT_LT(MapsApart(pair.target, m, pair.map, &pair.source), 0.02);
      kvrImageDataT<short> written;
      ASSERT_TRUE(kvr::OpenImageSafe(&written, dir.File("out.nii.gz")));
      std::int64_t compared = 0;
      const std::int64_t off = PixelsOffTheMap(written, pair.target, pair.source, pair.map, &compared);
      EXPECT_GT(compared, pair.target.GetNumberOfPixels() / 4);
      EXPECT_TRUE(off >= 0 && off < compared / 200) << off << " of " << compared << " pixels off the map";
    }
}

}  // namespace kvrtest

namespace kvrtest {

// The largest distance (mm) of where the map `m` (16 row-major entries)
// takes a corner or the centre of the target's grid from the plane of the
// single slice `source`.
inline double OffThePlane(const kvrImageDataT<short>& target, const float* m, const kvrImageDataT<short>& source) {
  double normal[3], centre[3];
  PlaneOf(source, normal, centre);
  const int* n = target.GetImageInfo()->iSize;
  const float at[5][2] = {{0, 0}, {float(n[0] - 1), 0}, {0, float(n[1] - 1)}, {float(n[0] - 1), float(n[1] - 1)},
                          {(n[0] - 1) / 2.0f, (n[1] - 1) / 2.0f}};
  double worst = 0.0;
  for (const auto& a : at) {
    float p[4] = {a[0], a[1], 0, 0};
    target.ImageToWorld(p);
    double along = 0.0;
    for (int r = 0; r < 3; ++r) {
      double q = m[4 * r + 3];
      for (int k = 0; k < 3; ++k) q += static_cast<double>(m[4 * r + k]) * p[k];
      along += (q - centre[r]) * normal[r];
    }
    worst = std::max(worst, std::fabs(along));
  }
  return worst;
}

// A placed axial slice stored 2-D as the target beside a picture, each start
// from a file run through one short level by `run`: the front end's own
// -pre 1 result given back, and the known map with its step along the
// normal dropped (as a 2-D result written 3-D keeps it: the target's plane
// 128 mm off the picture's). Each ends with status 0 on the picture's plane
// (0.01 mm at the target's corners), within 2 mm of its start along it; the
// second is said in one line (128 mm). Before, the generic front end
// searched the start's motion out of the plane (a 3-D start beside 2-D
// images) and refused both after the whole run ("no longer takes the plane").
inline void ExpectFileStartsOfSlicesRun(const char* frontEnd, const FrontEndRun& run) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok());
  PlacedSlicePair pair;
  ASSERT_TRUE(pairs.Make(kPictureBesidePlacedAxial, pair));
  ScratchDir dir;
  const std::string target = dir.File("target.nii.gz"), source = dir.File("source.nii.gz");
  ASSERT_TRUE(SaveStored(pair.target, SliceStorage::k2D, target));
  ASSERT_TRUE(PlacedSlicePairs::SavePlain(pair.source, source));
  const std::vector<std::string> level = {"-Reg", "1", "-sub", "4", "4", "1", "-steps", "5", "-MI", "3", "2", "32"};
  FrontEndOutcome o = run({"-target", target, "-source", source, "-o", dir.File("first"), "-pre", "1", "-Reg", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  float first[16];
  ASSERT_TRUE(ReadWrittenMatrix(dir.File("first.AFF"), first));
  double dropped[4][4];
  std::memcpy(dropped, pair.map, sizeof(dropped));
  ASSERT_NEAR(std::fabs(dropped[2][2]), 1.0, 1e-9);  // the planes along z
  ASSERT_GT(std::fabs(dropped[2][3]), 100.0);
  dropped[2][3] = 0.0;
  ASSERT_TRUE(WriteMatrixFile(dropped, dir.File("dropped.mat")));
  const std::string said = "is put on the source's plane, which moves the target's corners and centre by up to ";
  for (const char* start : {"first.AFF", "dropped.mat"}) {
    SCOPED_TRACE(std::string(frontEnd) + ", " + start);
    std::vector<std::string> args = {"-target", target, "-source", source, "-o", dir.File("out"),
                                     "-notsaveimage", "-pre", "0", dir.File(start)};
    args.insert(args.end(), level.begin(), level.end());
    o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    float m[16];
    ASSERT_TRUE(ReadWrittenMatrix(dir.File("out.AFF"), m));
    EXPECT_LT(OffThePlane(pair.target, m, pair.source), 0.01);
    if (std::string(start) == "first.AFF") {
      double given[4][4];
      for (int i = 0; i < 16; ++i) given[i / 4][i % 4] = first[i];
      EXPECT_LT(MapsApart(pair.target, m, given, &pair.source), 2.0);
      EXPECT_EQ(LinesHolding(o.err, said), 0) << o.err;
    } else {
      EXPECT_LT(MapsApart(pair.target, m, pair.map, &pair.source), 2.0);
      EXPECT_EQ(LinesHolding(o.err, said), 1) << o.err;
      // Said to three significant digits.
      const double moved = std::fabs(pair.map[2][3]);
      EXPECT_NEAR(NumberAfter(o.err, said), moved, 0.005 * moved + 0.01) << o.err;
    }
  }
}

}  // namespace kvrtest
