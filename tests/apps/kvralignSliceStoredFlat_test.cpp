// A single slice stored 2-D (dim[0] = 2) and the same slice stored as a
// volume of one slice (N x M x 1) are one image: beside a slab or a volume,
// in either role and in both front ends, the two run alike (the same status,
// the same .AFF byte for byte, the same image written) or are refused with
// the same line.
#include <gtest/gtest.h>
#include <nifti1.h>
#include <nifti1_io.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrImagePairRelation.h"
#include "kvrMetricEnums.h"
#include "kvrMetricMIMatrix.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrPlacedSlicePair.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

using kvralign_test::ScratchDir;

namespace {

constexpr int kNx = 40, kNy = 36;

// An uneven pattern, shifted a little from slice to slice (so a slab's
// slices differ).
kvrImageDataT<short> Pattern(int slices) {
  kvrImageDataT<short> image;
  const int size[4] = {kNx, kNy, slices, 1};
  const float spacing[4] = {1, 1, 1, 1};
  image.NewImage(3, size, spacing, nullptr);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < kNy; ++y)
      for (int x = 0; x < kNx; ++x) {
        const double dx = x - 15.0 - 0.7 * z, dy = y - 20.0 + 0.4 * z;
        image.SetPixelByGreyscale(x, y, z, 0,
                                  static_cast<short>(900.0 * std::exp(-(dx * dx + 2.0 * dy * dy) / 80.0) + 4 * x + y));
      }
  return image;
}

// How a file places its voxels: a turned slice or slab away from the origin
// (code 1, z spacing `dz`, its slice `middle` on the plane z = 15), or
// nowhere (codes 0).
struct Placement {
  bool placed;
  float dz;
  int middle;
};

// `image` as NIfTI-1 `name`: 2-D (`flat`, a single slice only) or 3-D.
bool Save(const kvrImageDataT<short>& image, const Placement& p, bool flat, const std::string& name) {
  nifti_1_header h = kvrtest::PlacedSlicePairs::Header2D(*image.GetImageInfo());
  const int slices = image.GetImageInfo()->iSize[2];
  h.dim[0] = flat ? 2 : 3;
  h.dim[3] = static_cast<short>(slices);
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.pixdim[3] = p.dz;
  h.scl_slope = 1.0f;
  if (p.placed) {
    const double t = 25.0 * M_PI / 180.0;
    const float c = static_cast<float>(std::cos(t)), s = static_cast<float>(std::sin(t));
    mat44 q;
    std::memset(&q, 0, sizeof(q));
    const float m[3][4] = {{c, -s, 0, 30}, {s, c, 0, -20}, {0, 0, p.dz, 15.0f - p.dz * p.middle}};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) q.m[r][k] = m[r][k];
    q.m[3][3] = 1.0f;
    kvrtest::PlacedSlicePairs::SetPlacement(h, q, 1);
  }
  return kvrtest::PlacedSlicePairs::Write2D(h, image, name);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every occurrence of `from` in `text` made `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Outcome {
  int status;
  std::string err;
};

Outcome RunFrontEnd(bool kvralign, const std::string& target, const std::string& source, const std::string& out,
            const std::vector<std::string>& line) {
  std::vector<std::string> args = {"-target", target, "-source", source, "-o", out};
  args.insert(args.end(), line.begin(), line.end());
  if (kvralign) {
    const auto r = kvralign_test::RunKvralign(args, out.substr(0, out.rfind('/')));
    return {r.status, r.err};
  }
  args.insert(args.begin(), "-aff");
  const regtest::Outcome o = regtest::RunRegOption(args, true);
  return {o.status, o.err};
}

}  // namespace

// A turned slice beside a slab of 4 slices 2 mm apart and a volume of 12
// placed about it, and a picture (no placement) beside a slab of 4 slices
// with none, as the target (a search from the centres and a start with no
// level), and the slice as the source beside the slab as the target. Before,
// the slice stored 2-D was refused as "2-D against 3-D" wherever its twin
// ran (7746f51 and after), and as the source it was refused with that line
// where its twin is refused as a slice beside a volume.
TEST(KvralignSliceStoredFlat, RunsAsItsTwinOfOneSlice) {
  ScratchDir dir;
  const Placement slice{true, 2.0f, 0}, picture{false, 1.0f, 0}, unplacedSlab{false, 3.0f, 0};
  const struct {
    const char* name;
    Placement slicePlacement;
    int slices;
    Placement partner;
    bool sliceIsTarget;
    bool runs;
  } rows[] = {
      {"slice_slab4", slice, 4, {true, 2.0f, 1}, true, true},
      {"slice_volume12", slice, 12, {true, 2.0f, 6}, true, true},
      {"picture_unplacedslab4", picture, 4, unplacedSlab, true, true},
      {"slab4_slice", slice, 4, {true, 2.0f, 1}, false, false},
  };
  const std::vector<std::vector<std::string>> lines = {{"-pre", "1", "-Reg", "0"},
                                                       {"-pre", "3", "-Reg", "1", "-sub", "1", "1", "1", "-steps", "8"}};
  for (const auto& row : rows) {
    const std::string partner = dir.File(std::string(row.name) + "_partner.nii.gz");
    ASSERT_TRUE(Save(Pattern(row.slices), row.partner, false, partner));
    const std::string flat = dir.File(std::string(row.name) + "_flat.nii.gz");
    const std::string one = dir.File(std::string(row.name) + "_one.nii.gz");
    ASSERT_TRUE(Save(Pattern(1), row.slicePlacement, true, flat));
    ASSERT_TRUE(Save(Pattern(1), row.slicePlacement, false, one));
    for (const bool kvralign : {true, false})
      for (std::size_t l = 0; l < lines.size(); ++l) {
        const std::string tag = std::string(row.name) + (kvralign ? "_kvralign_" : "_regoption_") + std::to_string(l);
        SCOPED_TRACE(tag);
        Outcome got[2];
        std::string out[2];
        for (int k = 0; k < 2; ++k) {
          const std::string& sliceFile = k == 0 ? flat : one;
          out[k] = dir.File(tag + (k == 0 ? "_flat" : "_one"));
          got[k] = row.sliceIsTarget ? RunFrontEnd(kvralign, sliceFile, partner, out[k], lines[l])
                                     : RunFrontEnd(kvralign, partner, sliceFile, out[k], lines[l]);
        }
        EXPECT_EQ(got[0].status, got[1].status) << got[0].err << "\n---\n" << got[1].err;
        // With no level a slice source is resampled onto the slab (the
        // refusal of a slice beside a volume is of the levels).
        EXPECT_EQ(got[0].status == 0, row.runs || l == 0) << got[0].err;
        // The same lines, the file's name aside.
        EXPECT_EQ(Replaced(got[0].err, flat, "SLICE"), Replaced(got[1].err, one, "SLICE"));
        if (got[0].status != 0 || got[1].status != 0) continue;
        const std::string aff = Read(out[0] + ".AFF");
        EXPECT_FALSE(aff.empty());
        EXPECT_EQ(aff, Read(out[1] + ".AFF"));
        kvrImageDataT<short> written[2];
        for (int k = 0; k < 2; ++k) ASSERT_TRUE(kvr::OpenImageSafe<short>(&written[k], out[k] + ".nii.gz"));
        ASSERT_EQ(written[0].GetNumberOfPixels(), written[1].GetNumberOfPixels());
        EXPECT_EQ(0, std::memcmp(written[0].GetImageData(), written[1].GetImageData(),
                                 sizeof(short) * written[0].GetNumberOfPixels()));
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 4; ++c)
            EXPECT_EQ(written[0].GetImageInfo()->fImageToWorldMatrix[r][c],
                      written[1].GetImageInfo()->fImageToWorldMatrix[r][c]);
      }
  }
}

// The class path, docs/library.md's slice recipe (one level of it), on the
// slice targets above: the slice stored 2-D ends on the matrix of its twin
// of one slice, bit for bit, and is given back 2-D. Before, the world kept it
// 2-D beside the slab, which the measure cannot compare.
TEST(KvralignSliceStoredFlat, ClassPathRunsAsItsTwinOfOneSlice) {
  ScratchDir dir;
  const Placement slice{true, 2.0f, 0}, picture{false, 1.0f, 0}, unplacedSlab{false, 3.0f, 0};
  const struct {
    const char* name;
    Placement slicePlacement, partner;
  } rows[] = {{"slice_slab4", slice, {true, 2.0f, 1}}, {"picture_unplacedslab4", picture, unplacedSlab}};
  const int saved = glbVerboseOutput;
  glbVerboseOutput = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string partner = dir.File(std::string(row.name) + "_partner.nii.gz");
    ASSERT_TRUE(Save(Pattern(4), row.partner, false, partner));
    float found[2][16];
    for (int k = 0; k < 2; ++k) {
      const std::string file = dir.File(std::string(row.name) + (k == 0 ? "_flat.nii.gz" : "_one.nii.gz"));
      ASSERT_TRUE(Save(Pattern(1), row.slicePlacement, k == 0, file));
      kvrImageDataT<short> target, source;
      ASSERT_TRUE(kvr::OpenImageSafe<short>(&target, file));
      ASSERT_TRUE(kvr::OpenImageSafe<short>(&source, partner));
      ASSERT_EQ(target.GetDimension(), k == 0 ? 2 : 3);
      kvrImagePairRelation relation(target, source);
      ASSERT_TRUE(relation.Check());
      relation.TakeStartFromPixelOrder();
      kvrTransformMatrix t;
      t.SetImage(&target, &source);
      t.SetTransformIdentity();
      {
        kvrTargetCentredWorld centred(target, source, t, relation);
        ASSERT_TRUE(centred.IsActive());
        ASSERT_TRUE(centred.AlignCentres(3));
        kvrTransformMatrix steps = t;
        steps.InitialGradientDifferentialStep(target.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, 0.12f);
        kvrImageModelingLinearT<short, float> modelTarget, modelSource;
        kvrMetricMIMatrix metric;
        metric.SetPDFType(kvr::PDFType_ParzenWindow_BSplineReference);
        metric.SetMIType(kvr::MIType_NormalizedMutualInformation);
        metric.SetNumberOfHistogramBins(32);
        kvrImageDataT<short> levelTarget = target;
        modelTarget.SetImage(&levelTarget);
        modelSource.SetImage(&source);
        ASSERT_TRUE(metric.SetImage(&levelTarget, &source) && metric.SetImageModelingType(&modelTarget, &modelSource) &&
                    metric.SetTransform(&t) && metric.SetSamplingPhysical(1.0f, 1.0f, 1.0f, 1.0f));
        kvrOptimizerGradientConjugate optimiser;
        optimiser.SetMetric(&metric);
        optimiser.SetTransform(&t);
        optimiser.SetTransformDifferential(&steps);
        optimiser.SetMaxStep(8);
        optimiser.SetSearchLength(0.12f);
        optimiser.SetSearchOptimalAlongGradient(1);
        ASSERT_TRUE(optimiser.Run());
        ASSERT_TRUE(centred.Restore());
      }
      EXPECT_EQ(target.GetDimension(), k == 0 ? 2 : 3);
      std::memcpy(found[k], t.GetMatrixPointer(), sizeof(found[k]));
    }
    EXPECT_EQ(0, std::memcmp(found[0], found[1], sizeof(found[0])));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(found[0][i], found[1][i]) << i;
  }
  glbVerboseOutput = saved;
}
