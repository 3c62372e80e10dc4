// A slab of a few slices that places them nowhere (codes 0, an identity
// header, ITK's x and y negated at the origin) beside a single slice, in
// kvralign and the generic front end: as the source it is taken in the
// slice's pixel order, as a picture is (each slice pixel over the slab's
// pixel of the same index, the slice's plane on the slab's middle plane),
// with a line that says so; as the target it is registered by its middle
// plane in the slice's pixel order, the result written on its grid.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <nifti1_io.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrPlacedSlicePair.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::ScratchDir;

namespace {

constexpr int kNx = 48, kNy = 44;

// How a slab's header places it nowhere.
enum class Header { kCodes0, kIdentity, kItk };
const char* HeaderName(Header h) { return h == Header::kCodes0 ? "codes0" : h == Header::kIdentity ? "identity" : "itk"; }

// An uneven pattern (no mirror or half turn of it is itself), `slices`
// copies deep.
kvrImageDataT<short> Pattern(int slices) {
  kvrImageDataT<short> image;
  const int size[4] = {kNx, kNy, slices, 1};
  const float spacing[4] = {1, 1, 1, 1};
  image.NewImage(3, size, spacing, nullptr);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x) {
        const double dx = x - 18.0, dy = y - 25.0;
        image.SetPixelByGreyscale(x, y, z, 0,
                                  static_cast<short>(800.0 * std::exp(-(dx * dx + 2.0 * dy * dy) / 90.0) + 3 * x + y));
      }
  return image;
}

// `image` (N x M x slices) as a NIfTI-1 file: pixels 1 x 1 mm, slices
// `spacing` mm apart, placed by `m` (rows, grid to world, code 1) or by
// `header` where `m` is null.
bool Save(const kvrImageDataT<short>& image, float spacing, Header header, const float (*m)[4],
          const std::string& name, bool twoD = false) {
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*image.GetImageInfo());
  const int slices = image.GetImageInfo()->iSize[2];
  h.dim[0] = twoD ? 2 : 3;
  h.dim[3] = static_cast<short>(slices);
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.pixdim[3] = spacing;
  h.scl_slope = 1.0f;
  if (m != nullptr || header != Header::kCodes0) {
    const float sign = m == nullptr && header == Header::kItk ? -1.0f : 1.0f;
    mat44 q;
    std::memset(&q, 0, sizeof(q));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) q.m[r][c] = m != nullptr ? m[r][c] : r != c ? 0.0f : r < 2 ? sign : spacing;
    q.m[3][3] = 1.0f;
    kvrtest::PlacedSlicePairs::SetPlacement(h, q, 1);
  }
  return kvrtest::PlacedSlicePairs::Write2D(h, image, name);
}

// A front end's run from its own start with no level (-pre 1 -Reg 0): the
// relation alone decides the map written to OUT.AFF.
struct FrontEnd {
  const char* name;
  int (*run)(const std::string& target, const std::string& source, const std::string& out, std::string* err);
};
int Kvralign(const std::string& target, const std::string& source, const std::string& out, std::string* err) {
  const auto r = RunKvralign({"-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"},
                             out.substr(0, out.rfind('/')));
  *err = r.err;
  return r.status;
}
int RegOption(const std::string& target, const std::string& source, const std::string& out, std::string* err) {
  const regtest::Outcome o =
      regtest::RunRegOption({"-aff", "-target", target, "-source", source, "-o", out, "-pre", "1", "-Reg", "0"}, true);
  *err = o.err;
  return o.status;
}
const FrontEnd kFrontEnds[] = {{"kvralign", Kvralign}, {"reg_option", RegOption}};

// Where `m` (target world to source world) takes target pixel (i, j) in the
// source's grid.
void Mapped(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source, const float* m, int i, int j,
            float (&p)[4], float k = 0.0f) {
  float w[4] = {static_cast<float>(i), static_cast<float>(j), k, 0};
  target.ImageToWorld(w);
  for (int r = 0; r < 3; ++r) p[r] = m[4 * r] * w[0] + m[4 * r + 1] * w[1] + m[4 * r + 2] * w[2] + m[4 * r + 3];
  p[3] = 0.0f;
  source.GetImageInfo()->WorldToImage(p);
}

}  // namespace

// Slabs of 3 slices 3 mm apart, 4 of 5 mm and 5 of 2 mm under each header of
// no placement, as the source beside a picture (N x M x 1, identity header)
// and beside a placed slice (turned 25 degrees, away from the origin): both
// front ends take each slice pixel onto the slab's pixel of the same index
// on its middle plane, and say so. Before, the codes-0 and ITK slabs were
// refused as mirrored or turned against the slice (no registration undoes
// that), and the identity slab was related by the headers (onto its first
// slice, or 30 to 40 px off beside the placed slice).
TEST(KvralignUnplacedThinSlab, SourceIsTakenInTheSlicesPixelOrder) {
  ScratchDir dir;
  const kvrImageDataT<short> pixels = Pattern(1);
  const double t = 25.0 * M_PI / 180.0;
  const float turned[3][4] = {{static_cast<float>(std::cos(t)), static_cast<float>(-std::sin(t)), 0, 30},
                              {static_cast<float>(std::sin(t)), static_cast<float>(std::cos(t)), 0, -20},
                              {0, 0, 1, 15}};
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const struct {
    const char* name;
    const float (*m)[4];
  } targets[] = {{"picture", identity}, {"placed", turned}};
  const struct {
    int slices;
    float spacing;
  } slabs[] = {{3, 3.0f}, {4, 5.0f}, {5, 2.0f}};
  for (const auto& tg : targets) {
    const std::string targetFile = dir.File(std::string(tg.name) + ".nii.gz");
    ASSERT_TRUE(Save(pixels, 1.0f, Header::kIdentity, tg.m, targetFile));
    kvrImageDataT<short> target;
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&target, targetFile));
    for (const auto& s : slabs)
      for (const Header h : {Header::kCodes0, Header::kIdentity, Header::kItk}) {
        const std::string name = std::string(HeaderName(h)) + "_" + std::to_string(s.slices);
        const std::string slabFile = dir.File(name + ".nii.gz");
        ASSERT_TRUE(Save(Pattern(s.slices), s.spacing, h, nullptr, slabFile));
        kvrImageDataT<short> slab;
        ASSERT_TRUE(kvr::OpenImageSafe<short>(&slab, slabFile));
        for (const FrontEnd& f : kFrontEnds) {
          SCOPED_TRACE(std::string(f.name) + " " + tg.name + " " + name);
          const std::string out = dir.File(std::string(f.name) + "_" + tg.name + "_" + name);
          std::string err;
          if (f.run(targetFile, slabFile, out, &err) != 0) {
            ADD_FAILURE() << err;
            continue;
          }
          EXPECT_NE(err.find("slices with no placement"), std::string::npos) << err;
          EXPECT_NE(err.find("is taken in the pixel order of the target"), std::string::npos) << err;
          float m[16];
          ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", m));
          for (const int i : {0, kNx / 2, kNx - 1})
            for (const int j : {0, kNy - 1}) {
              float p[4];
              Mapped(target, slab, m, i, j, p);
              EXPECT_NEAR(p[0], i, 1e-3);
              EXPECT_NEAR(p[1], j, 1e-3);
              EXPECT_NEAR(p[2], 0.5 * (s.slices - 1), 1e-3);
            }
        }
      }
  }
}

// The same slabs as the target beside a slice (stored N x M x 1 or 2-D):
// both front ends run them by the slab's middle plane, in the slice's pixel
// order (-pre 1 -Reg 0: each pixel (i, j) of the middle plane onto the
// slice's pixel (i, j)), and say so; the source is written on the slab's
// grid and header, pixel for pixel on the slice the slice's plane holds (the
// middle one of an odd count) and nothing on the others, a 2-D source too
// (which is sampled in its plane wherever along its normal a point lies); an
// even count has no slice there: nothing written, and said. A target mask on
// the slab's grid is taken by its middle plane. Before, every slab target
// was refused.
TEST(KvralignUnplacedThinSlab, TargetIsRegisteredByItsMiddlePlane) {
  ScratchDir dir;
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const kvrImageDataT<short> pixels = Pattern(1);
  for (const bool twoD : {false, true}) {
    const std::string sliceFile = dir.File(twoD ? "slice2d.nii.gz" : "slice.nii.gz");
    ASSERT_TRUE(Save(pixels, 1.0f, Header::kIdentity, identity, sliceFile, twoD));
    kvrImageDataT<short> slice;
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&slice, sliceFile));
    const struct {
      int slices;
      float spacing;
    } slabs[] = {{3, 3.0f}, {4, 5.0f}};
    for (const auto& s : slabs)
      for (const Header h : {Header::kCodes0, Header::kIdentity, Header::kItk}) {
        const std::string name = std::string("target_") + HeaderName(h) + "_" + std::to_string(s.slices);
        const std::string slabFile = dir.File(name + ".nii.gz");
        ASSERT_TRUE(Save(Pattern(s.slices), s.spacing, h, nullptr, slabFile));
        kvrImageDataT<short> slab;
        ASSERT_TRUE(kvr::OpenImageSafe<short>(&slab, slabFile));
        const float middle = 0.5f * (s.slices - 1);
        for (const FrontEnd& f : kFrontEnds) {
          SCOPED_TRACE(std::string(f.name) + " " + name + (twoD ? " beside a 2-D slice" : ""));
          const std::string out = dir.File(std::string(f.name) + "_" + name + (twoD ? "_2d" : ""));
          std::string err;
          if (f.run(slabFile, sliceFile, out, &err) != 0) {
            ADD_FAILURE() << err;
            continue;
          }
          EXPECT_NE(err.find("so the slab's middle plane"), std::string::npos) << err;
          EXPECT_EQ(err.find("no slice of the target slab lies on the plane") == std::string::npos,
                    s.slices % 2 == 1)
              << err;
          float m[16];
          ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", m));
          for (const int i : {0, kNx / 2, kNx - 1})
            for (const int j : {0, kNy - 1}) {
              float p[4];
              Mapped(slab, slice, m, i, j, p, middle);
              EXPECT_NEAR(p[0], i, 1e-3);
              EXPECT_NEAR(p[1], j, 1e-3);
              EXPECT_NEAR(p[2], 0.0, 1e-3);
            }
          kvrImageDataT<short> written;
          ASSERT_TRUE(kvr::OpenImageSafe<short>(&written, out + ".nii.gz"));
          const kvrImageInfo& w = *written.GetImageInfo();
          ASSERT_EQ(w.iSize[2], s.slices);
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
              EXPECT_NEAR(w.fImageToWorldMatrix[r][c], slab.GetImageInfo()->fImageToWorldMatrix[r][c], 1e-4);
          for (int k = 0; k < s.slices; ++k) {
            int wrong = 0;
            for (int y = 0; y < kNy; ++y)
              for (int x = 0; x < kNx; ++x) {
                const int expected = static_cast<float>(k) == middle ? slice.GetPixelGreyscale(x, y, 0, 0) : 0;
                wrong += std::abs(written.GetPixelGreyscale(x, y, k, 0) - expected) > 1 ? 1 : 0;
              }
            EXPECT_EQ(wrong, 0) << "slice " << k;
          }
        }
      }
    if (twoD) continue;
    // A mask of the slab's grid (a box in every slice): its middle plane.
    const std::string slabFile = dir.File("target_identity_3.nii.gz"), maskFile = dir.File("mask.nii.gz");
    kvrImageDataT<short> mask = Pattern(3);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x)
          mask.SetPixelByGreyscale(x, y, z, 0, x > 4 && x < kNx - 4 && y > 4 && y < kNy - 4 ? 1 : 0);
    ASSERT_TRUE(Save(mask, 3.0f, Header::kIdentity, nullptr, maskFile));
    const std::string out = dir.File("masked");
    const auto r = RunKvralign({"-target", slabFile, "-source", sliceFile, "-maskt", maskFile, "-o", out, "-pre",
                                "1", "-Reg", "0", "-notsaveimage"},
                               dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    float m[16], again[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", m));
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(dir.File("kvralign_target_identity_3.AFF"), again));
    for (int e = 0; e < 16; ++e) EXPECT_FLOAT_EQ(m[e], again[e]);
  }
}
