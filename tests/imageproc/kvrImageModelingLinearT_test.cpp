// Sampling of the linear and nearest-voxel interpolation models: exactness on
// ramps, border and outside rules of every access mode, gradients per mm.

#include "kvrImageModelingLinearT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kvrImageprocTestImages.h"

namespace {

using Linear = kvrImageModelingLinearT<float, float>;
using LinearShort = kvrImageModelingLinearT<short, float>;
using Nearest = kvrImageModelingBaseT<short, float>;

// ---- linear ramps are reproduced exactly -------------------------------------

struct RampCase {
  // Image dimension (2 to 4); size and spacing entries past dim are 1.
  int dim;
  int size[4];
  float spacing[4];
};

// Linear in each coordinate, so multilinear interpolation reproduces it exactly between voxels.
double Ramp(double x, double y, double z, double t) { return 3.0 + 2.0 * x - 1.5 * y + 0.75 * z + 4.0 * t; }

TEST(LinearModel, RampsAreExactInEveryDimensionAndAccessMode) {
  const RampCase cases[] = {
      {2, {6, 5, 1, 1}, {1.0f, 2.0f, 1.0f, 1.0f}},
      {3, {6, 5, 4, 1}, {0.5f, 2.0f, 3.0f, 1.0f}},
      {4, {5, 4, 3, 3}, {1.0f, 1.5f, 2.0f, 0.5f}},
  };
  // Every point lies inside all three grids, and some lie exactly on a last index, such as y = 3
  // on the 4-D size 4 and t = 2 on size 3.
  const float points[][4] = {{0.3f, 1.7f, 1.25f, 0.5f}, {3.9f, 0.05f, 1.5f, 1.75f}, {2.0f, 3.0f, 0.0f, 2.0f},
                             {0.0f, 0.0f, 0.6f, 0.2f},   {3.5f, 2.5f, 1.99f, 1.0f}};
  for (const RampCase& c : cases) {
    SCOPED_TRACE("dimension " + std::to_string(c.dim));
    auto image = kvrtest::MakeImage<float>(c.dim, c.size, c.spacing);
    ASSERT_TRUE(image);
    kvrtest::Fill<float>(image.get(), [&](int x, int y, int z, int t) {
      return Ramp(x, y, z, t);
    });
    Linear model;
    model.SetImage(image.get());
    Linear::View view;
    ASSERT_TRUE(model.GetView(view));
    for (const auto& p : points) {
      // For 2-D and 3-D images the expected value drops z and t, while the models still receive
      // p[2] and p[3] and must ignore them.
      const double z = c.dim > 2 ? p[2] : 0.0, t = c.dim > 3 ? p[3] : 0.0;
      const double expected = Ramp(p[0], p[1], z, t);
      // Relative tolerance: 1e-4 of |expected| + 1.
      const float tol = 1e-4f * static_cast<float>(std::fabs(expected) + 1.0);
      EXPECT_NEAR(model.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]), expected, tol);
      EXPECT_NEAR(model.GetPixelFloatValueWithoutCheck(p[0], p[1], p[2], p[3]), expected, tol);
      EXPECT_NEAR(model.GetPixelFloatValueWithCheckBk(-99.0f, p[0], p[1], p[2], p[3]), expected, tol);
      float w[4] = {p[0], p[1], p[2], p[3]};
      // ImageToWorld converts the array in place, so w becomes the world position of the same
      // point.
      image->ImageToWorld(w);
      EXPECT_NEAR(model.GetPixelFloatValueWithCheckByWorld(w[0], w[1], w[2], w[3]), expected, tol);
      // The direct path gives exactly the virtual path's values.
      EXPECT_EQ(view.Sample(p[0], p[1], p[2], p[3]), model.GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]));
      // Sample3D is compared only where the image is a volume.
      if (c.dim == 3) {
        EXPECT_EQ(view.Sample3D(p[0], p[1], p[2]), model.GetPixelFloatValueWithoutCheck(p[0], p[1], p[2]));
      }
    }
  }
}

TEST(LinearModel, LowerDimensionalFormsIgnoreTheExtraCoordinates) {
  const int size[4] = {4, 4, 3, 2};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<float>(4, size, spacing);
  // Each axis has its own decimal place, so a sample shows which slice and frame it read: (1.5, 2,
  // 1.25) at t = 0 gives 1.5 + 20 + 125.
  kvrtest::Fill<float>(image.get(), [](int x, int y, int z, int t) { return x + 10 * y + 100 * z + 1000 * t; });
  Linear model;
  model.SetImage(image.get());
  // On a 4-D image the three-coordinate form reads time 0, the two-coordinate
  // form slice 0 at time 0.
  EXPECT_FLOAT_EQ(model.GetPixelFloatValueWithoutCheck(1.5f, 2.0f, 1.25f), 1.5f + 20.0f + 125.0f);
  EXPECT_FLOAT_EQ(model.GetPixelFloatValueWithoutCheck(1.5f, 2.0f), 21.5f);

  // SetDimension is called after SetImage, and the model follows it without rebinding. (1, 1, 1)
  // gives 1 + 10 + 100 = 111 whatever t is.
  image->SetDimension(3);  // the same buffer seen as one volume: t is ignored
  EXPECT_FLOAT_EQ(model.GetPixelFloatValueWithoutCheck(1.0f, 1.0f, 1.0f, 0.7f), 111.0f);
  image->SetDimension(2);  // seen as one slice: z is ignored
  EXPECT_FLOAT_EQ(model.GetPixelFloatValueWithoutCheck(1.0f, 1.0f, 2.0f), 11.0f);
}

// ---- many points at once ----------------------------------------------------

// SampleBatch gives Sample's values to the last bit for every kind of point:
// inside, on the last voxel, at the borders, beyond them, NaN and infinities,
// on grids of one voxel along an axis, for short and float images.
template <class Model, class T>
void ExpectBatchEqualsPointSampling(int dim, const int* size, unsigned seed) {
  // Spacings differ per axis so that world and grid coordinates are not the same.
  const float spacing[4] = {1.0f, 1.5f, 2.0f, 1.0f};
  auto image = kvrtest::MakeImage<T>(dim, size, spacing);
  ASSERT_TRUE(image);
  unsigned state = seed;
  // Linear congruential generator. Shifting out the low 8 bits keeps only the better-mixed high
  // bits.
  const auto next = [&]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  kvrtest::Fill<T>(image.get(), [&](int, int, int, int) {
    // Values in -32767..32767 are exact in both short and float.
    return static_cast<double>(static_cast<int>(next() % 65535u) - 32767);
  });
  Model model;
  model.SetImage(image.get());
  typename Model::View view;
  ASSERT_TRUE(model.GetView(view));
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Signed zeros, a tiny value, just below zero, half steps, NaN, both infinities and a huge
  // value.
  std::vector<float> special = {0.0f, -0.0f, 1e-30f, -1e-7f, 0.5f, -0.5f, -3.0f, nan, inf, -inf, 1e9f};
  std::vector<float> p[3];
  for (int a = 0; a < 3; ++a) {
    const float last = static_cast<float>(size[a] - 1);
    for (float v : special) p[a].push_back(v);
    // Points on, just inside, just past and half a voxel around the last index, where the upper
    // neighbour is clamped.
    for (float v : {last, last - 1e-4f, last + 1e-4f, last + 0.5f, last - 0.5f}) p[a].push_back(v);
    // Inside and somewhat beyond, fractions of all kinds.
    while (p[a].size() < 150)
      p[a].push_back((static_cast<float>(next() % 100000u) / 100000.0f) * (last + 2.0f) - 1.0f);
  }
  // Every axis list has 150 entries: 11 special, 5 near the last index and the rest random.
  const int points = static_cast<int>(p[0].size());
  // Axes paired in shifted orders, so special values meet ordinary ones.
  for (int shift = 0; shift < 3; ++shift) {
    std::vector<float> x(points), y(points), z(points);
    for (int j = 0; j < points; ++j) {
      x[j] = p[0][j];
      // Offsets of 7 and 13 per shift give y and z different partners for each x value across the
      // three passes.
      y[j] = p[1][(j + 7 * shift) % points];
      z[j] = p[2][(j + 13 * shift) % points];
    }
    // The points go in kBatch-sized chunks, and the last chunk may be partial, which tests a count
    // below kBatch.
    for (int first = 0; first < points; first += Model::View::kBatch) {
      const int n = std::min(static_cast<int>(Model::View::kBatch), points - first);
      float out[Model::View::kBatch];
      view.SampleBatch(&x[first], &y[first], &z[first], n, out);
      for (int j = 0; j < n; ++j) {
        const float expected = view.Sample(x[first + j], y[first + j], z[first + j], 0.0f);
        // memcmp compares bits, so NaN must match NaN and -0 must match -0, which EXPECT_EQ on
        // floats would not accept.
        ASSERT_EQ(0, std::memcmp(&expected, &out[j], sizeof(float)))
            << "point (" << x[first + j] << ", " << y[first + j] << ", " << z[first + j] << "): " << out[j]
            << " instead of " << expected;
      }
    }
  }
}

TEST(LinearModel, BatchSamplingEqualsPointSamplingToTheLastBit) {
  struct Case {
    int dim;
    int size[4];
  };
  // The sizes include axes of a single voxel and a 1 x 1 plane, where interpolation has no upper
  // neighbour.
  const Case cases[] = {
      {3, {7, 6, 5, 1}}, {3, {1, 4, 3, 1}}, {3, {5, 1, 1, 1}}, {3, {8, 6, 1, 1}}, {2, {9, 4, 1, 1}},
      {2, {1, 1, 1, 1}},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("dimension " + std::to_string(c.dim) + ", size " + std::to_string(c.size[0]) + " x " +
                 std::to_string(c.size[1]) + " x " + std::to_string(c.size[2]));
    // Each call gets its own seed, so voxels and points differ between the short and float runs.
    ExpectBatchEqualsPointSampling<LinearShort, short>(c.dim, c.size, seed++);
    ExpectBatchEqualsPointSampling<Linear, float>(c.dim, c.size, seed++);
  }
}

// ---- border and outside rules ------------------------------------------------

enum class Mode { kCheck, kWithout, kBk, kMirror, kView, kViewBk, kCheckWorld };
enum class Kind { kLinear, kNearest };

struct BorderCase {
  const char* what;
  Kind kind;
  Mode mode;
  float x, y;
  float expected;
};

TEST(InterpolationModels, BorderAndOutsideRulesOfEachAccessMode) {
  // 5 x 3 voxels holding 10 x + 100 y; unit spacing, so the inside tolerance
  // is 0.001 voxel.
  const int size[4] = {5, 3, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<short>(2, size, spacing);
  kvrtest::Fill<short>(image.get(), [](int x, int y, int, int) { return 10 * x + 100 * y; });
  // NaN rows show clamping reading index 0 and the background form treating NaN as outside.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // -7 is below every voxel (0..240), so a background result cannot be mistaken for a blend.
  const float bk = -7.0f;
  // Worked values of 10x + 100y: (2.5, 0.5) gives 25 + 50 = 75; (7, -2) clamps to (4, 0) = 40;
  // (-3, 1.5) clamps to (0, 1.5) = 150; the world form clamps (9, 2.5) to voxel (4, 2) = 240;
  // unchecked 4.0005 reads voxel 4, giving 140; background (1.25, 2) gives 12.5 + 200 = 212.5.
  // Offsets of 0.0005 stay within the background tolerance, while 0.01 falls outside it.
  const BorderCase cases[] = {
      {"interior blend", Kind::kLinear, Mode::kCheck, 2.5f, 0.5f, 75.0f},
      {"clamped beyond both ends", Kind::kLinear, Mode::kCheck, 7.0f, -2.0f, 40.0f},
      {"clamped below x, blended in y", Kind::kLinear, Mode::kCheck, -3.0f, 1.5f, 150.0f},
      {"clamped NaN reads index 0", Kind::kLinear, Mode::kCheck, nan, 1.0f, 100.0f},
      {"clamped infinity", Kind::kLinear, Mode::kCheck, inf, -inf, 40.0f},
      {"world form clamps too", Kind::kLinear, Mode::kCheckWorld, 9.0f, 2.5f, 240.0f},
      {"unchecked negative reads 0", Kind::kLinear, Mode::kWithout, -3.0f, 0.5f, 50.0f},
      {"unchecked just past the last voxel", Kind::kLinear, Mode::kWithout, 4.0005f, 1.0f, 140.0f},
      {"unchecked well past the last voxel", Kind::kLinear, Mode::kWithout, 4.9f, 2.0f, 240.0f},
      {"background: inside", Kind::kLinear, Mode::kBk, 1.25f, 2.0f, 212.5f},
      {"background: within tolerance above", Kind::kLinear, Mode::kBk, 4.0005f, 0.0f, 40.0f},
      {"background: within tolerance below", Kind::kLinear, Mode::kBk, -0.0005f, 2.0f, 200.0f},
      {"background: beyond tolerance above", Kind::kLinear, Mode::kBk, 4.01f, 0.0f, bk},
      {"background: beyond tolerance below", Kind::kLinear, Mode::kBk, 1.0f, -0.01f, bk},
      {"background: NaN is outside", Kind::kLinear, Mode::kBk, nan, 0.0f, bk},
      {"mirror above", Kind::kLinear, Mode::kMirror, 6.0f, 0.0f, 20.0f},
      {"mirror below", Kind::kLinear, Mode::kMirror, -3.0f, 0.0f, 30.0f},
      {"mirror twice", Kind::kLinear, Mode::kMirror, 10.0f, 0.0f, 20.0f},
      {"mirror at the last voxel", Kind::kLinear, Mode::kMirror, 4.0f, 0.0f, 40.0f},
      {"mirror between voxels, both axes", Kind::kLinear, Mode::kMirror, 5.5f, 3.0f, 125.0f},
      {"mirror of a huge coordinate ends", Kind::kLinear, Mode::kMirror, 8.0e9f, 4.0f, 0.0f},
      {"mirror of infinity reads 0", Kind::kLinear, Mode::kMirror, inf, -inf, 0.0f},
      {"view clamps", Kind::kLinear, Mode::kView, -1.0f, 5.0f, 200.0f},
      {"view background outside", Kind::kLinear, Mode::kViewBk, 2.0f, 2.5f, bk},
      {"view background inside", Kind::kLinear, Mode::kViewBk, 2.0f, 1.5f, 170.0f},
      {"nearest: halves away from zero", Kind::kNearest, Mode::kCheck, 2.5f, 0.0f, 30.0f},
      {"nearest: below a half", Kind::kNearest, Mode::kCheck, 1.49f, 1.5f, 210.0f},
      {"nearest: index beyond clamped", Kind::kNearest, Mode::kCheck, 4.6f, 0.0f, 40.0f},
      {"nearest: -0.7 clamped to 0", Kind::kNearest, Mode::kCheck, -0.7f, 0.0f, 0.0f},
      {"nearest: mirror", Kind::kNearest, Mode::kMirror, 6.4f, -1.0f, 120.0f},
      {"nearest: background", Kind::kNearest, Mode::kBk, 2.2f, 3.0f, bk},
      {"nearest: unchecked beyond clamped", Kind::kNearest, Mode::kWithout, 40.0f, 1.0f, 140.0f},
  };
  // Mirror rows fold with period 2(n - 1): x = 6 on 5 voxels gives 2 (20); 10 gives 2 again; (5.5,
  // 3) gives x 2.5 and y 1, so 25 + 100 = 125. 8e9 and 4 are whole multiples of the periods 8 and
  // 4, so both fold to 0.
  LinearShort linear;
  linear.SetImage(image.get());
  // Nearest rows round halves away from zero and then clamp: 2.5 gives 3 (30); (1.49, 1.5) gives
  // (1, 2) = 210; 4.6 gives 5, clamped to 4; the mirror of (6.4, -1) is (1.6, 1), rounded to (2,
  // 1) = 120.
  Nearest nearest;
  nearest.SetImage(image.get());
  LinearShort::View view;
  ASSERT_TRUE(linear.GetView(view));
  for (const BorderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Both models are read through the base class, so virtual dispatch picks the linear or nearest
    // rule.
    const Nearest& m = c.kind == Kind::kLinear ? static_cast<const Nearest&>(linear) : nearest;
    float v = 0.0f;
    switch (c.mode) {
      case Mode::kCheck: v = m.GetPixelFloatValueWithCheck(c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kWithout: v = m.GetPixelFloatValueWithoutCheck(c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kBk: v = m.GetPixelFloatValueWithCheckBk(bk, c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kMirror: v = m.GetPixelFloatValueWithCheckMirror(c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kView: v = view.Sample(c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kViewBk: v = view.SampleBk(bk, c.x, c.y, 0.0f, 0.0f); break;
      case Mode::kCheckWorld: v = m.GetPixelFloatValueWithCheckByWorld(c.x, c.y, 0.0f, 0.0f); break;
    }
    EXPECT_FLOAT_EQ(v, c.expected);
  }
}

TEST(InterpolationModels, MirrorRuleClosedForm) {
  struct Case {
    float c;
    int n;
    float expected;
  } cases[] = {{6, 5, 2},   {-3, 5, 3},  {10, 5, 2}, {4, 5, 4},      {-1, 5, 1}, {9, 5, 1},
               {2.25f, 5, 2.25f}, {7, 1, 0}, {-2, 1, 0}, {1e30f, 3, 0}, {-8.5f, 3, 0.5f}};
  // Closed form with period 2(n - 1): 9 on 5 gives 8 - (9 - 8) = 1; -8.5 on 3 gives 8.5 mod 4 =
  // 0.5; n = 1 folds everything to 0, as do 1e30 and NaN.
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(Nearest::MirrorCoordinate(c.c, c.n), c.expected) << c.c << " on " << c.n;
  EXPECT_EQ(Nearest::MirrorCoordinate(std::numeric_limits<float>::quiet_NaN(), 4), 0.0f);
}

TEST(InterpolationModels, UnboundModelsReturnZeroAtWorldPositions) {
  LinearShort linear;
  // Every world form and the checked form return 0 while no image is bound, and GetView reports
  // false.
  EXPECT_EQ(linear.GetPixelFloatValueWithCheckByWorld(1, 2, 3, 0), 0.0f);
  EXPECT_EQ(linear.GetPixelFloatValueWithCheckBkByWorld(-5.0f, 1, 2, 3, 0), 0.0f);
  EXPECT_EQ(linear.GetPixelFloatValueWithCheckMirrorByWorld(1, 2, 3, 0), 0.0f);
  EXPECT_EQ(linear.GetPixelFloatValueWithCheck(1, 2, 3, 0), 0.0f);
  LinearShort::View view;
  EXPECT_FALSE(linear.GetView(view));
}

TEST(LinearModel, SixteenBitExtremesAreBlendedAsFloats) {
  const int size[4] = {2, 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<short>(2, size, spacing);
  image->SetImageData(0, -32768);
  image->SetImageData(1, 32767);
  LinearShort model;
  model.SetImage(image.get());
  // The halfway value (-32768 + 32767) / 2 = -0.5 is exact only if the blend is done in float;
  // integer arithmetic would give 0.
  EXPECT_FLOAT_EQ(model.GetPixelFloatValueWithCheck(0.5f, 0.0f, 0.0f, 0.0f), -0.5f);
}

TEST(InterpolationModels, CloneKeepsTheClassOfTheClonedModel) {
  const int size[4] = {3, 3, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto a = kvrtest::MakeImage<short>(2, size, spacing);
  auto b = kvrtest::MakeImage<short>(2, size, spacing);
  LinearShort linear;
  linear.SetImage(a.get());
  Nearest* clone = nullptr;
  // CloneTo into a null pointer allocates a model of the source's class and returns the pointer it
  // stored.
  ASSERT_EQ(linear.CloneTo(clone), clone);
  std::unique_ptr<Nearest> owned(clone);
  EXPECT_NE(dynamic_cast<LinearShort*>(clone), nullptr);
  EXPECT_EQ(clone->GetImage(), a.get());

  // Into an existing model: only rebinds it, whatever its class.
  Nearest nearest;
  nearest.SetImage(b.get());
  Nearest* target = owned.get();
  // The target already exists, so it keeps its class (still linear) and only takes the nearest
  // model's image.
  nearest.CloneTo(target);
  EXPECT_EQ(target, owned.get());
  EXPECT_EQ(owned->GetImage(), b.get());
  EXPECT_NE(dynamic_cast<LinearShort*>(target), nullptr);

  Nearest* nearestClone = nullptr;
  nearest.CloneTo(nearestClone);
  std::unique_ptr<Nearest> ownedNearest(nearestClone);
  EXPECT_EQ(dynamic_cast<LinearShort*>(nearestClone), nullptr);
}

// ---- gradients ----------------------------------------------------------------

struct GradientCase {
  const char* what;
  float angleDeg;
  float offset[3];
};

TEST(LinearModel, GradientsPerMillimetreMatchAnAnalyticRampWithAnisotropicSpacing) {
  const int size[4] = {21, 9, 7, 1};
  const float spacing[4] = {0.5f, 2.0f, 3.0f, 1.0f};
  // The image is filled from world positions, so these per-mm gradients hold for every placement,
  // including the rotated and shifted one.
  const double g[3] = {1.5, -0.5, 2.0};  // per mm along world x, y, z
  const GradientCase cases[] = {{"axis aligned", 0.0f, {0, 0, 0}}, {"rotated and shifted", 30.0f, {-4, 7, 2}}};
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.what);
    kvrtest::Placement place;
    place.angleDeg = c.angleDeg;
    for (int i = 0; i < 3; ++i) place.offset[i] = c.offset[i];
    auto image = kvrtest::MakeImage<float>(3, size, spacing, place);
    kvrtest::Fill<float>(image.get(), [&](int x, int y, int z, int) {
      float w[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.0f};
      image->ImageToWorld(w);
      return 10.0 + g[0] * w[0] + g[1] * w[1] + g[2] * w[2];
    });
    Linear model;
    model.SetImage(image.get());
    Linear::View view;
    ASSERT_TRUE(model.GetView(view));
    // The grid point is inside the 21 x 9 x 7 grid, so no neighbour is clamped.
    const float grid[4] = {10.3f, 4.6f, 3.2f, 0.0f};
    float viaGrid[4] = {0, 0, 0, 0}, viaWorld[4] = {0, 0, 0, 0}, viaView[4] = {0, 0, 0, 0};
    // The gradient is computed by four routes: grid position, world position, view, and view with
    // value. All must agree with g.
    model.GetPixelGradient(viaGrid, grid[0], grid[1], grid[2], grid[3]);
    float w[4] = {grid[0], grid[1], grid[2], grid[3]};
    image->ImageToWorld(w);
    model.GetPixelGradientByWorld(viaWorld, w[0], w[1], w[2], w[3]);
    ASSERT_TRUE(view.GradientPerMillimetre(grid, viaView));
    float value = 0.0f, withValue[4] = {0, 0, 0, 0};
    ASSERT_TRUE(view.SampleWithGradient(grid, value, withValue));
    EXPECT_NEAR(value, model.GetPixelFloatValueWithCheck(grid[0], grid[1], grid[2], grid[3]), 1e-6);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(viaGrid[i], g[i], 2e-3) << "axis " << i;
      EXPECT_NEAR(viaWorld[i], g[i], 2e-3) << "axis " << i;
      EXPECT_NEAR(viaView[i], g[i], 2e-3) << "axis " << i;
      EXPECT_EQ(withValue[i], viaView[i]);
    }
    EXPECT_NEAR(model.GetPixelGradientMagnitude(grid[0], grid[1], grid[2], grid[3]),
                std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), 2e-3);
    // Along a grid axis: the world gradient projected on that axis's direction.
    const double a = c.angleDeg * 3.14159265358979323846 / 180.0;
    // g projected on (cos a, sin a, 0), (-sin a, cos a, 0) and (0, 0, 1); the test expects these
    // as the grid axes x, y, z of the placed image.
    const double along[3] = {g[0] * std::cos(a) + g[1] * std::sin(a), -g[0] * std::sin(a) + g[1] * std::cos(a),
                             g[2]};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(model.GetPixelPhysicalPartialDiff(static_cast<kvr::ImageModeling_XYZ>(i), grid[0], grid[1],
                                                    grid[2], grid[3]),
                  along[i], 2e-3)
          << "grid axis " << i;
  }
}

TEST(LinearModel, GradientShrinksAtTheBorderAndCoversTime) {
  // 4-D ramp: 2 per voxel along x (0.5 mm) and 3 per frame (0.25 s).
  const int size[4] = {6, 4, 3, 5};
  const float spacing[4] = {0.5f, 1.0f, 1.0f, 0.25f};
  auto image = kvrtest::MakeImage<float>(4, size, spacing);
  // 2 per voxel at 0.5 mm is 4 per mm along x, and 3 per frame at 0.25 s is 12 per second.
  kvrtest::Fill<float>(image.get(), [](int x, int, int, int t) { return 2.0 * x + 3.0 * t; });
  Linear model;
  model.SetImage(image.get());
  float g[4] = {0, 0, 0, 0};
  model.GetPixelGradient(g, 2.0f, 1.0f, 1.0f, 2.0f);
  EXPECT_NEAR(g[0], 4.0f, 1e-4);
  EXPECT_NEAR(g[1], 0.0f, 1e-4);
  EXPECT_NEAR(g[3], 12.0f, 1e-3);
  // At the first voxel the lower sample is clamped: half the gradient.
  model.GetPixelGradient(g, 0.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_NEAR(g[0], 2.0f, 1e-4);
  EXPECT_NEAR(g[3], 6.0f, 1e-3);
  Linear::View view;
  ASSERT_TRUE(model.GetView(view));
  const float p[4] = {0.0f, 1.0f, 1.0f, 0.0f};
  float gv[4] = {0, 0, 0, 0};
  ASSERT_TRUE(view.GradientPerMillimetre(p, gv));
  EXPECT_NEAR(gv[0], 2.0f, 1e-4);
  EXPECT_NEAR(gv[3], 6.0f, 1e-3);
}

TEST(LinearModel, GradientMagnitudeExtremes) {
  const int size[4] = {5, 5, 5, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<float>(3, size, spacing);
  Linear model;
  model.SetImage(image.get());
  // The image is filled after SetImage, and the extremes reflect the current voxels.
  kvrtest::Fill<float>(image.get(), [](int, int, int, int) { return 7.0; });
  EXPECT_EQ(model.GetPixelGradientMagnitudeMax(), 0.0f);
  EXPECT_EQ(model.GetPixelGradientMagnitudeMin(), 0.0f);
  // Ramp 2x + y: full gradient inside, halved at the border; the corner has
  // every component halved.
  kvrtest::Fill<float>(image.get(), [](int x, int y, int, int) { return 2.0 * x + y; });
  // Inside, (2, 1) gives sqrt 5. At the corner both components halve to (1, 0.5), giving sqrt 1.25
  // = sqrt 5 / 2.
  EXPECT_NEAR(model.GetPixelGradientMagnitudeMax(), std::sqrt(5.0), 1e-4);
  EXPECT_NEAR(model.GetPixelGradientMagnitudeMin(), std::sqrt(5.0) / 2.0, 1e-4);
}

TEST(LinearModel, GradientErrorsLeaveUnwrittenEntries) {
  const int size[4] = {4, 4, 4, 1};
  // A z spacing of 0 mm makes the z gradient undefined.
  const float spacing[4] = {1.0f, 1.0f, 0.0f, 1.0f};
  auto image = kvrtest::MakeImage<float>(3, size, spacing);
  kvrtest::Fill<float>(image.get(), [](int x, int y, int, int) { return x + 2.0 * y; });
  Linear model;
  model.SetImage(image.get());
  float g[4] = {-9, -9, -9, -9};
  testing::internal::CaptureStderr();
  // The call reports the zero spacing, writes x and y (1 and 2 per mm), and leaves g[2] at its
  // sentinel -9.
  model.GetPixelGradientByWorld(g, 1.5f, 1.5f, 0.0f, 0.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: get gradient of dimension 2 which has 0 mm spacing"), std::string::npos) << err;
  EXPECT_NEAR(g[0], 1.0f, 1e-5);
  EXPECT_NEAR(g[1], 2.0f, 1e-5);
  EXPECT_EQ(g[2], -9.0f);

  Linear::View view;
  ASSERT_TRUE(model.GetView(view));
  float gv[4] = {-9, -9, -9, -9};
  const float p[4] = {1.5f, 1.5f, 0.0f, 0.0f};
  // The view instead returns false and writes no entry at all.
  EXPECT_FALSE(view.GradientPerMillimetre(p, gv));
  EXPECT_EQ(gv[0], -9.0f);

  testing::internal::CaptureStderr();
  EXPECT_EQ(model.GetPixelPhysicalPartialDiff(kvr::ImageModeling_Z, 1, 1, 1, 0), 0.0f);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("error: get differential of dimension 2"), std::string::npos);

  Linear unbound;
  testing::internal::CaptureStderr();
  // Unbound, the gradient writes nothing and the partial derivative returns 0; each prints its own
  // message.
  unbound.GetPixelGradientByWorld(g, 0, 0, 0, 0);
  EXPECT_EQ(unbound.GetPixelPhysicalPartialDiff(kvr::ImageModeling_X, 0, 0, 0, 0), 0.0f);
  const std::string unboundErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(unboundErr.find("error: have not set image before getting gradient"), std::string::npos);
  EXPECT_NE(unboundErr.find("error: have not set image before getting partial differential"), std::string::npos);
}

}  // namespace
