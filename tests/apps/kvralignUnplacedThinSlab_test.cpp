// A slab of a few slices that places them nowhere (codes 0, an identity
// header, ITK's x and y negated at the origin) beside a single slice, in
// kvralign and the generic front end: as the source it is taken in the
// slice's pixel order, as a picture is (each slice pixel over the slab's
// pixel of the same index, the slice's plane on the slab's middle plane),
// with a line that says so; as the target it is refused with a line whose
// nibabel command, run as printed, writes one of its slices as a picture
// that both front ends take in the slice's pixel order.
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
          const std::string& name) {
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*image.GetImageInfo());
  const int slices = image.GetImageInfo()->iSize[2];
  h.dim[0] = 3;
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
            float (&p)[4]) {
  float w[4] = {static_cast<float>(i), static_cast<float>(j), 0, 0};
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

// The same slabs as the target beside a slice: refused, with a line that
// writes the slab's middle slice as a picture; run as printed, both front
// ends take that picture in the slice's pixel order (-pre 1 -Reg 0). Before,
// the identity slab was refused as a volume beside a slice, the others as
// mirrored or turned against it, with a line that gave the slab the slice's
// axes, which left it a target of several slices beside one.
TEST(KvralignUnplacedThinSlab, TargetIsRefusedWithAPictureLineThatRuns) {
  ScratchDir dir;
  const std::string sliceFile = dir.File("slice.nii.gz");
  const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  ASSERT_TRUE(Save(Pattern(1), 1.0f, Header::kIdentity, identity, sliceFile));
  kvrImageDataT<short> slice;
  ASSERT_TRUE(kvr::OpenImageSafe<short>(&slice, sliceFile));
  for (const Header h : {Header::kCodes0, Header::kIdentity, Header::kItk}) {
    const std::string name = std::string("target_") + HeaderName(h);
    const std::string slabFile = dir.File(name + ".nii.gz");
    ASSERT_TRUE(Save(Pattern(4), 5.0f, h, nullptr, slabFile));
    for (const FrontEnd& f : kFrontEnds) {
      SCOPED_TRACE(std::string(f.name) + " " + name);
      const std::string out = dir.File(std::string(f.name) + "_" + name);
      std::string err;
      if (f.run(slabFile, sliceFile, out, &err) == 0) {
        ADD_FAILURE() << err;
        continue;
      }
      EXPECT_FALSE(Exists(out + ".AFF"));
      EXPECT_NE(err.find("give the slab as the source"), std::string::npos) << err;
      const std::size_t from = err.find("python3 -c \"");
      ASSERT_NE(from, std::string::npos) << err;
      const std::size_t end = err.find('"', from + 12);
      ASSERT_NE(end, std::string::npos) << err;
      const std::string line = std::string(KVR_PYTHON) + err.substr(from + 7, end + 1 - from - 7);
      const std::string picture = dir.File(name + "_slice1.nii.gz");
      std::remove(picture.c_str());
      ASSERT_EQ(std::system(line.c_str()), 0) << line;
      ASSERT_TRUE(Exists(picture)) << line;
      kvrImageDataT<short> target;
      ASSERT_TRUE(kvr::OpenImageSafe<short>(&target, picture));
      ASSERT_EQ(f.run(picture, sliceFile, out, &err), 0) << err;
      float m[16];
      ASSERT_TRUE(kvrtest::ReadWrittenMatrix(out + ".AFF", m));
      kvrtest::ExpectPixelOntoPixel(target, slice, m);
    }
  }
}
