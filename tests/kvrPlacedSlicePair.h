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

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrPlacedHeadPair.h"

namespace kvrtest {

// How the pair lies in the world: its headers turned by `degrees` about
// `axis` through the slice's centre (through the world origin when
// `aboutOrigin`), then moved by `shift` mm; both slices stored with their
// single voxel along grid axis `singleVoxelAxis` (2 as the examples store
// it; 0 or 1 as a slice cut across x or y of a volume keeps it).
struct SlicePlane {
  const char* name;
  double axis[3];
  double degrees;
  double shift[3];
  bool aboutOrigin;
  int singleVoxelAxis = 2;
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

inline void PrintTo(const SlicePlane& p, std::ostream* os) { *os << p.name; }

struct PlacedSlicePair {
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
    if (ok_) GridCentre(*t1_.GetImageInfo(), centre_);
  }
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
      Place(*image, G);
      if (where.singleVoxelAxis != 2) LayOnItsSide(*image, where.singleVoxelAxis);
    }
    return true;
  }

  // The pair written as target.nii.gz and source.nii.gz into `folder`.
  static bool Save(const PlacedSlicePair& pair, const std::string& folder) {
    return kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, folder + "/target.nii.gz") &&
           kvr::SaveImage(&pair.source, KVR_TYPE_SHORT, folder + "/source.nii.gz");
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

// Registers the pair in every plane of kSlicePlanes through `run` (which
// returns the matrix found, or false when the registration failed) and
// expects each to end as the axial one does: an error within 1.25 times, or
// 0.03 mm, of the axial run's.
inline void ExpectAlikeInEveryPlane(const char* frontEnd,
                                    const std::function<bool(const PlacedSlicePair&, float*)>& run) {
  const PlacedSlicePairs pairs;
  ASSERT_TRUE(pairs.ok()) << "cannot read the example slices";
  std::vector<double> errors(kNumSlicePlanes, -1.0);
  for (int k = 0; k < kNumSlicePlanes; ++k) {
    PlacedSlicePair pair;
    ASSERT_TRUE(pairs.Make(kSlicePlanes[k], pair));
    float found[16];
    const bool ran = run(pair, found);
    EXPECT_TRUE(ran) << frontEnd << ", " << kSlicePlanes[k].name << ": the registration failed";
    if (ran) errors[k] = MeanDistanceOverSlice(pair, found);
  }
  for (int k = 0; k < kNumSlicePlanes; ++k)
    std::printf("%s %s: %.4f mm\n", frontEnd, kSlicePlanes[k].name, errors[k]);
  const double axial = errors[0];
  // The axial run itself recovers the map to well under a pixel.
  EXPECT_GE(axial, 0.0);
  EXPECT_LT(axial, 0.2) << frontEnd;
  for (int k = 1; k < kNumSlicePlanes; ++k)
    EXPECT_TRUE(errors[k] >= 0.0 && (errors[k] <= 1.25 * axial || errors[k] <= axial + 0.03))
        << frontEnd << ", " << kSlicePlanes[k].name << ": " << errors[k] << " mm, axial " << axial << " mm";
}

}  // namespace kvrtest
