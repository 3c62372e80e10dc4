#pragma once
// The example head and a copy of it moved by a known map, the pair then placed
// anywhere in the world by one offset given to both headers: the pair itself
// is unchanged, only where it sits. Scans in scanner coordinates (CT, PET/CT)
// commonly lie 500 to 1500 mm from the world origin; the example head lies
// 242 mm away. A registration must end alike at every placement.
//
//   kvrtest::PlacedHeadPairs pairs;                       // reads the head once
//   kvrtest::PlacedHeadPair p;
//   pairs.Make(kvrtest::kAffineHeadMap, kvrtest::kHeadPlacements[2], p);
//   ... register p.source onto p.target ...
//   kvrtest::MeanDistanceOverHead(p, foundMatrix);        // mm
//
// or, for every placement at once, ExpectAlikeAtEveryPlacement.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrWrittenMatrix.h"

namespace kvrtest {

// A map about the head's centre c: p -> c + shift + Rz Ry Rx diag(scale) K (p - c),
// K the shear (unit diagonal; xy, xz, yz above it).
struct KnownHeadMap {
  const char* name;
  double degrees[3];  // about x, y and z
  double scale[3];
  double shear[3];
  double shift[3];  // mm
};

// 2 degrees about x, 3 about z, a 2 mm shift.
constexpr KnownHeadMap kRigidHeadMap{"rigid", {2.0, 0.0, 3.0}, {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, {1.2, -1.2, 1.0}};
// Rotations of 1.5 to 2.5 degrees, scalings within 4 %, shears up to 0.03.
constexpr KnownHeadMap kAffineHeadMap{
    "affine", {1.5, -2.0, 2.5}, {1.04, 0.97, 1.02}, {0.03, -0.02, 0.02}, {2.0, -1.5, 1.0}};

// Where the pair sits: the world position of the head's centre, or the
// placement its file stores (242 mm from the origin).
struct HeadPlacement {
  const char* name;
  bool stored;
  double centre[3];
};

constexpr HeadPlacement kHeadPlacements[] = {{"centred", false, {0.0, 0.0, 0.0}},
                                             {"as_stored", true, {0.0, 0.0, 0.0}},
                                             {"z1000", false, {0.0, 0.0, 1000.0}},
                                             {"z3000", false, {0.0, 0.0, 3000.0}},
                                             {"x300_zminus600", false, {300.0, 0.0, -600.0}}};
constexpr int kNumHeadPlacements = sizeof(kHeadPlacements) / sizeof(kHeadPlacements[0]);

inline void PrintTo(const KnownHeadMap& m, std::ostream* os) { *os << m.name; }

// The world position (mm) of the centre voxel ((size - 1) / 2 per axis) of
// the grid of `info`.
inline void GridCentre(const kvrImageInfo& info, double* centre) {
  const auto& g = info.fImageToWorldMatrix;
  for (int r = 0; r < 3; ++r) {
    centre[r] = g[r][3];
    for (int c = 0; c < 3; ++c) centre[r] += static_cast<double>(g[r][c]) * (info.iSize[c] - 1) * 0.5;
  }
}

// Where the known map in the text file `truthFile` (as ReadKnownMap reads
// it) takes the centre of the grid of `info`; false when it cannot be read.
inline bool CarriedGridCentre(const kvrImageInfo& info, const std::string& truthFile, double (&centre)[3]) {
  double truth[4][4];
  if (!ReadKnownMap(truthFile, truth)) return false;
  double c[3];
  GridCentre(info, c);
  for (int r = 0; r < 3; ++r) centre[r] = truth[r][0] * c[0] + truth[r][1] * c[1] + truth[r][2] * c[2] + truth[r][3];
  return true;
}

struct PlacedHeadPair {
  kvrImageDataT<short> target, source;
  double map[4][4];  // the known map, target world -> source world (mm)
};

class PlacedHeadPairs {
 public:
  PlacedHeadPairs() {
    ok_ = kvr::OpenImageSafe(&head_, std::string(KVR_DATA_DIR) + "/head3d/t1.nii.gz") && !head_.IsEmpty();
    if (ok_) GridCentre(*head_.GetImageInfo(), centre_);
  }
  bool ok() const { return ok_; }

  // The pair: the head as the target, the head resampled (linear) through
  // the map as the source (source(map p) = head(p)), both placed.
  bool Make(const KnownHeadMap& known, const HeadPlacement& where, PlacedHeadPair& out) const {
    if (!ok_) return false;
    double M[4][4];
    MapAboutCentre(known, M);
    double inverse[4][4];
    if (!Invert(M, inverse)) return false;
    out.target = head_;
    out.source = head_;
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(const_cast<kvrImageDataT<short>*>(&head_));
    const int* n = head_.GetImageInfo()->iSize;
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          float q[4] = {float(x), float(y), float(z), 0.0f};
          head_.ImageToWorld(q);
          float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          for (int r = 0; r < 3; ++r)
            p[r] = static_cast<float>(inverse[r][0] * q[0] + inverse[r][1] * q[1] + inverse[r][2] * q[2] +
                                      inverse[r][3]);
          head_.WorldToImage(p);
          const float v = head_.InsideImage(p[0], p[1], p[2], p[3])
                              ? model.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3])
                              : 0.0f;
          out.source.GetImageData()[x + n[0] * (y + static_cast<std::int64_t>(n[1]) * z)] =
              static_cast<short>(std::lround(v));
        }
    double offset[3] = {0.0, 0.0, 0.0};
    if (!where.stored)
      for (int r = 0; r < 3; ++r) offset[r] = where.centre[r] - centre_[r];
    Place(out.target, offset);
    Place(out.source, offset);
    // T(offset) M T(-offset)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) out.map[r][c] = M[r][c];
    for (int r = 0; r < 3; ++r) {
      out.map[r][3] += offset[r];
      for (int c = 0; c < 3; ++c) out.map[r][3] -= M[r][c] * offset[c];
    }
    return true;
  }

  // The pair written as target.nii.gz and source.nii.gz into `folder`.
  static bool Save(const PlacedHeadPair& pair, const std::string& folder) {
    return kvr::SaveImage(&pair.target, KVR_TYPE_SHORT, folder + "/target.nii.gz") &&
           kvr::SaveImage(&pair.source, KVR_TYPE_SHORT, folder + "/source.nii.gz");
  }

 private:
  void MapAboutCentre(const KnownHeadMap& k, double (&M)[4][4]) const {
    const double rad = 3.14159265358979323846 / 180.0;
    const double a = k.degrees[0] * rad, b = k.degrees[1] * rad, c = k.degrees[2] * rad;
    const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
    const double Ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
    const double Rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
    const double SK[3][3] = {{k.scale[0], k.scale[0] * k.shear[0], k.scale[0] * k.shear[1]},
                             {0, k.scale[1], k.scale[1] * k.shear[2]},
                             {0, 0, k.scale[2]}};
    double A[3][3], B[3][3], L[3][3];
    Multiply(Rz, Ry, A);
    Multiply(A, Rx, B);
    Multiply(B, SK, L);
    for (int r = 0; r < 4; ++r)
      for (int col = 0; col < 4; ++col) M[r][col] = r == col ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r) {
      M[r][3] = centre_[r] + k.shift[r];
      for (int col = 0; col < 3; ++col) {
        M[r][col] = L[r][col];
        M[r][3] -= L[r][col] * centre_[col];
      }
    }
  }
  static void Multiply(const double (&A)[3][3], const double (&B)[3][3], double (&out)[3][3]) {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out[r][c] = A[r][0] * B[0][c] + A[r][1] * B[1][c] + A[r][2] * B[2][c];
  }
  static bool Invert(const double (&M)[4][4], double (&out)[4][4]) {
    const double(&m)[4][4] = M;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 1e-12)) return false;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
        out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
      }
    for (int r = 0; r < 3; ++r) {
      out[r][3] = 0.0;
      for (int c = 0; c < 3; ++c) out[r][3] -= out[r][c] * m[c][3];
      out[3][r] = 0.0;
    }
    out[3][3] = 1.0;
    return true;
  }
  static void Place(kvrImageDataT<short>& image, const double* offset) {
    kvrImageInfo info = *image.GetImageInfo();
    for (int r = 0; r < 3; ++r)
      info.fImageToWorldMatrix[r][3] = static_cast<float>(info.fImageToWorldMatrix[r][3] + offset[r]);
    info.UpdateOrientationInfo(3);
    image.SetImageInfo(&info);
  }

  kvrImageDataT<short> head_;
  double centre_[3] = {0.0, 0.0, 0.0};
  bool ok_ = false;
};

// `from` sampled (linear, 0 outside, rounded to whole values, or truncated
// where `round` is false) on a grid of `size` voxels of `voxel` mm, its axes
// the columns of `axes` (world directions), centred at the world point
// `centre`.
inline kvrImageDataT<short> OnTurnedGridAt(const kvrImageDataT<short>& from, const double (&centre)[3],
                                           const double (&axes)[3][3], const int (&size)[3], const float (&voxel)[3],
                                           bool round = true) {
  kvrImageInfo info = *from.GetImageInfo();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == 3 && c == 3 ? 1.0f : 0.0f;
  for (int r = 0; r < 3; ++r) {
    info.iSize[r] = size[r];
    info.fSpacing[r] = voxel[r];
    double origin = centre[r];
    for (int c = 0; c < 3; ++c) {
      info.fImageToWorldMatrix[r][c] = static_cast<float>(axes[r][c] * voxel[c]);
      origin -= axes[r][c] * (voxel[c] * (size[c] - 1)) / 2.0;
    }
    info.fImageToWorldMatrix[r][3] = static_cast<float>(origin);
  }
  info.UpdateOrientationInfo(3);
  kvrImageDataT<short> out;
  out.NewImage(3, info.iSize, info.fSpacing, &info);
  out.SetImageInfo(&info);
  kvrImageModelingLinearT<short, float> model;
  model.SetImage(const_cast<kvrImageDataT<short>*>(&from));
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        float p[4] = {float(x), float(y), float(z), 0.0f};
        out.ImageToWorld(p);
        from.WorldToImage(p);
        const float v =
            from.InsideImage(p[0], p[1], p[2], p[3]) ? model.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]) : 0;
        out.GetImageData()[x + size[0] * (y + static_cast<std::int64_t>(size[1]) * z)] =
            static_cast<short>(round ? std::lround(v) : static_cast<long>(v));
      }
  return out;
}

// `from` sampled as OnTurnedGridAt does, on the world's axes.
inline kvrImageDataT<short> OnGridAt(const kvrImageDataT<short>& from, const double (&centre)[3],
                                     const int (&size)[3], const float (&voxel)[3], bool round = true) {
  const double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  return OnTurnedGridAt(from, centre, axes, size, voxel, round);
}

// `from` sampled as OnGridAt does, centred `dz` mm along z from the centre
// of `from`.
inline kvrImageDataT<short> OnGridAboutTheCentre(const kvrImageDataT<short>& from, const int (&size)[3],
                                                 const float (&voxel)[3], double dz = 0.0) {
  double centre[3];
  kvrtest::GridCentre(*from.GetImageInfo(), centre);
  centre[2] += dz;
  return OnGridAt(from, centre, size, voxel);
}

// The words of a refusal's "; give ... (that axis sampled" clause (the
// -sub values it gives), to run as given; empty when it has none.
inline std::vector<std::string> SubValuesGiven(const std::string& err) {
  const std::size_t from = err.find("; give "), to = err.find(" (that axis sampled");
  std::vector<std::string> given;
  if (from == std::string::npos || to == std::string::npos || to < from) return given;
  std::istringstream words(err.substr(from + 7, to - from - 7));
  for (std::string w; words >> w;) given.push_back(w);
  return given;
}

// `schedule` with its -sub levels left out and the words `given` (the -sub
// values a refusal gives, SubValuesGiven) after it: the line run as given.
inline std::vector<std::string> WithSubValuesGiven(const std::vector<std::string>& schedule,
                                                   const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    if (schedule[i] == "-sub") {
      i += 3;
      continue;
    }
    out.push_back(schedule[i]);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// The mean distance (mm) between where the map in the text file `truth`
// (target world -> source world; lines starting "#" skipped) and the map a
// front end wrote to `writtenFile` send the voxels of the target file above
// 20 that the true map takes inside the source file's grid: over the part of
// a volume target a thin source (a slab) holds. -1 when a file cannot be
// read (or holds no affine map) or no voxel qualifies.
inline double MeanDistanceWhereTheSourceLies(const std::string& targetFile, const std::string& sourceFile,
                                             const std::string& truthFile, const std::string& writtenFile) {
  float found[16];
  if (!ReadWrittenMatrix(writtenFile, found)) return -1.0;
  double truth[4][4];
  if (!ReadKnownMap(truthFile, truth)) return -1.0;
  kvrImageDataT<short> target, source;
  if (!kvr::OpenImageSafe(&target, targetFile) || !kvr::OpenImageSafe(&source, sourceFile)) return -1.0;
  double sum = 0.0;
  std::int64_t count = 0;
  const int* n = target.GetImageSize();
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        if (target.GetPixelGreyscale(x, y, z) <= 20) continue;
        float p[4] = {float(x), float(y), float(z), 0.0f};
        target.ImageToWorld(p);
        float q[4] = {0, 0, 0, 0};
        double d2 = 0.0;
        for (int row = 0; row < 3; ++row) {
          const double want = truth[row][0] * p[0] + truth[row][1] * p[1] + truth[row][2] * p[2] + truth[row][3];
          const double got = double(found[4 * row]) * p[0] + double(found[4 * row + 1]) * p[1] +
                             double(found[4 * row + 2]) * p[2] + found[4 * row + 3];
          q[row] = static_cast<float>(want);
          d2 += (want - got) * (want - got);
        }
        source.WorldToImage(q);
        if (!source.InsideImage(q[0], q[1], q[2], q[3])) continue;
        sum += std::sqrt(d2);
        ++count;
      }
  return count > 0 ? sum / static_cast<double>(count) : -1.0;
}

// Mean distance (mm) over the foreground of `target` (its voxels above a
// tenth of its largest value) between where the known map `map` and `found`
// (16 row-major entries, target world -> source world) send each voxel, in
// double from the target's header.
inline double MeanDistanceOverForeground(const kvrImageDataT<short>& t, const double (&map)[4][4],
                                         const float* found) {
  const int* n = t.GetImageInfo()->iSize;
  const auto& g = t.GetImageInfo()->fImageToWorldMatrix;
  const short threshold = static_cast<short>(t.GetPixelGreyscaleMax() / 10);
  double sum = 0.0;
  std::int64_t count = 0;
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x) {
        if (t.GetPixelGreyscale(x, y, z) <= threshold) continue;
        double p[3], d2 = 0.0;
        for (int r = 0; r < 3; ++r) p[r] = g[r][0] * double(x) + g[r][1] * double(y) + g[r][2] * double(z) + g[r][3];
        for (int r = 0; r < 3; ++r) {
          double want = map[r][3], got = found[4 * r + 3];
          for (int c = 0; c < 3; ++c) {
            want += map[r][c] * p[c];
            got += static_cast<double>(found[4 * r + c]) * p[c];
          }
          d2 += (want - got) * (want - got);
        }
        sum += std::sqrt(d2);
        ++count;
      }
  return count > 0 ? sum / count : -1.0;
}

// The same over the head of a placed pair.
inline double MeanDistanceOverHead(const PlacedHeadPair& pair, const float* found) {
  return MeanDistanceOverForeground(pair.target, pair.map, found);
}

// What one registration of a placed pair ended with.
struct PlacedRun {
  double error = -1.0;          // MeanDistanceOverHead of the map found
  std::vector<int> iterations;  // per level
};

// Registers the pair of `known` at every placement of kHeadPlacements through
// `run` (false: the registration failed) and expects each placement's run to
// end as the centred one does: an error within 1.25 times, or 0.03 mm, of the
// centred run's, and per level within 3 iterations of it.
inline void ExpectAlikeAtEveryPlacement(const KnownHeadMap& known,
                                        const std::function<bool(const PlacedHeadPair&, PlacedRun&)>& run) {
  const PlacedHeadPairs pairs;
  ASSERT_TRUE(pairs.ok()) << "cannot read the example head";
  std::vector<PlacedRun> runs(kNumHeadPlacements);
  for (int k = 0; k < kNumHeadPlacements; ++k) {
    PlacedHeadPair pair;
    ASSERT_TRUE(pairs.Make(known, kHeadPlacements[k], pair));
    ASSERT_TRUE(run(pair, runs[k])) << kHeadPlacements[k].name;
    ASSERT_GE(runs[k].error, 0.0) << kHeadPlacements[k].name;
  }
  for (int k = 0; k < kNumHeadPlacements; ++k) {
    std::string levels;
    for (int n : runs[k].iterations) levels += " " + std::to_string(n);
    std::printf("%s %s: %.4f mm, iterations per level%s\n", known.name, kHeadPlacements[k].name, runs[k].error,
                levels.c_str());
  }
  const PlacedRun& centred = runs[0];
  // The centred run itself recovers the map.
  EXPECT_LT(centred.error, 0.15);
  for (int k = 1; k < kNumHeadPlacements; ++k) {
    const PlacedRun& r = runs[k];
    const std::string where = std::string(kHeadPlacements[k].name) + ": " + std::to_string(r.error) + " mm, centred " +
                              std::to_string(centred.error) + " mm";
    EXPECT_TRUE(r.error <= 1.25 * centred.error || r.error <= centred.error + 0.03) << where;
    ASSERT_EQ(r.iterations.size(), centred.iterations.size()) << where;
    for (size_t l = 0; l < r.iterations.size(); ++l)
      EXPECT_LE(std::abs(r.iterations[l] - centred.iterations[l]), 3)
          << where << ", level " << (l + 1) << ": " << r.iterations[l] << " iterations, centred "
          << centred.iterations[l];
  }
}

}  // namespace kvrtest
