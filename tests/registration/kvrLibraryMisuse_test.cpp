// Misuses of the classes a caller builds a registration from: each gives its
// failure as a false (or no sample) return after one line that says what is
// wrong, or goes on with a fallback after a warning line; none is silent.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricContainer.h"
#include "kvrMetricMI.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricRMS.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrRegSetup.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMatrix.h"
#include "metric/kvrMetricTestImages.h"

namespace {

// A 3-D pair with structure (a ramp and a block) and one of a single
// intensity, on one 12 x 10 x 8 grid of 2 mm voxels.
struct Images {
  // The fields are rebuilt for every case, because the loop below constructs a fresh Images each
  // time. flat holds the single value 40, which is the intensity the contrast guard's expected
  // line names.
  kvrImageDataT<short> target, source, flat;
  // The one model object is handed to SetUp as both the test and the reference model.
  kvrImageModelingLinearT<short, float> model;
  kvrTransformMatrix matrix;  // the identity on the pair
  Images() {
    const int size[3] = {12, 10, 8};
    const float spacing[3] = {2, 2, 2};
    kvrtest::MakeImage(target, 3, size, spacing, [](int x, int y, int z, int) {
      // At the far corner (11, 9, 7) the target is 110 + 27 + 60 = 197. Every voxel stays well
      // inside short's range.
      return static_cast<short>(10 * x + 3 * y + (z > 3 && x > 4 ? 60 : 0));
    });
    kvrtest::MakeImage(source, 3, size, spacing, [](int x, int y, int z, int) {
      return static_cast<short>(10 * x + 4 * y + (z > 2 && x > 5 ? 60 : 0));
    });
    kvrtest::MakeImage(flat, 3, size, spacing, [](int, int, int, int) { return static_cast<short>(40); });
    // The matrix gets the pair before it is set to the identity. The searches therefore start from
    // no motion, and the only failure left is the one each case sets up.
    matrix.SetImage(&target, &source);
    matrix.SetTransformIdentity();
  }
  // A metric set up as docs/library.md lists it, the images left out on request.
  void SetUp(kvrMetricBase& metric, kvrTransformBase* t, bool images, bool models) {
    // The steps run in a fixed order: dimension, images, models, transform, then sampling. The 4
    // mm spacing set last is the value that the refused-zero case expects to find unchanged.
    metric.SetDimension(3);
    if (images) metric.SetImage(&target, &source);
    if (models) metric.SetImageModelingType(&model, &model);
    metric.SetTransform(t);
    metric.SetSamplingPhysical(4, 4, 4, 1);
  }
};

// Runs a conjugate-gradient search of `t` (steps 1 on every parameter) under `metric`.
bool RunSearch(kvrMetricBase& metric, kvrTransformBase& t) {
  // CloneTo fills the null pointer with a copy of t, and the copy is deleted after Run. Setting
  // every parameter of the copy to 1 makes it the per-parameter step the optimiser differentiates
  // with.
  kvrTransformBase* steps = nullptr;
  t.CloneTo(steps);
  steps->SetTransformPara(1.0f);
  kvrOptimizerGradientConjugate optimiser;
  optimiser.SetMetric(&metric);
  optimiser.SetTransform(&t);
  optimiser.SetTransformDifferential(steps);
  optimiser.SetMaxStep(2);
  const bool ok = optimiser.Run();
  delete steps;
  return ok;
}

// Whether `metric` computes a value from at least one sample.
bool HasValue(kvrMetricBase& metric) {
  // GetValue gives the number of samples it used. A count of 0 (or less) means no value was
  // computed.
  long double value = 0;
  return metric.GetValue(value) > 0;
}

// Each case runs on its own images. The case passes only if its return matches returns and
// standard error holds exactly line.
struct MisuseCase {
  const char* name;
  // The misuse on fresh images; returns what the call returned (a sample
  // count as "above 0").
  std::function<bool(Images&)> call;
  bool returns;
  std::string line;  // all that standard error receives
};

// The line of a refused sampling spacing.
std::string RefusedSpacing(const std::string& values, const std::string& value, int axis) {
  // Axes count from 0. For example, RefusedSpacing("4 4 -2 1", "-2", 2) names the third value, and
  // "nan" is written the way the metric prints it.
  return "error: sampling spacing " + values + ": the value " + value + " on axis " + std::to_string(axis) +
         " is not a positive spacing (millimetres; the fourth in the image's time unit); the sampling is unchanged\n";
}

// The shared tail that follows each metric's own "cannot be evaluated:" prefix when it was given
// neither images nor models.
const std::string kNoImages =
    "it was given no images (SetImage) and no interpolation models (SetImageModelingType)\n";
// Expected from both MallocForControlPoints overloads: by spacing in float, and by node count in
// int.
const std::string kNoTarget =
    "error: the free-form deformation was given no target image to lay its control grid over: call "
    "SetImage(target, source) before MallocForControlPoints\n";

TEST(LibraryMisuse, EachSaysWhatIsWrongInOneLine) {
  const MisuseCase cases[] = {
      {"sampling spacing 0",
       [](Images& im) {
         kvrMetricMIMatrix metric;
         im.SetUp(metric, nullptr, true, true);
         const bool ok = metric.SetSamplingPhysical(0, 0, 0, 1);
         EXPECT_EQ(metric.GetSamplingPhysical()[0], 4.0f);  // unchanged
         return ok;
       },
       false, RefusedSpacing("0 0 0 1", "0", 0)},
      {"sampling spacing negative or not a number on a sampled axis",
       [](Images& im) {
         kvrMetricRMS metric;
         im.SetUp(metric, nullptr, true, true);
         // The first call fails, so || goes on to the second call. Both refusals must appear, in
         // this order.
         return metric.SetSamplingPhysical(4, 4, -2, 1) || metric.SetSamplingPhysical(4, NAN, 4, 1);
       },
       false, RefusedSpacing("4 4 -2 1", "-2", 2) + RefusedSpacing("4 nan 4 1", "nan", 1)},
      {"time spacing 0 of a 3-D metric, an axis it does not sample",
       [](Images& im) {
         kvrMetricMIMatrix metric;
         im.SetUp(metric, nullptr, true, true);
         // A 0 on the fourth axis is accepted because a 3-D metric does not sample time. The 3 on
         // axis 2 checks that the spatial values did take effect.
         return metric.SetSamplingPhysical(3, 3, 3, 0) && metric.GetSamplingPhysical()[2] == 3.0f;
       },
       true, ""},
      {"a container passes a refused spacing on as its own refusal",
       [](Images& im) {
         kvrMetricMIMatrix inner;
         im.SetUp(inner, nullptr, true, true);
         kvrMetricContainer container;
         container.SetDimension(3);
         // Index 0 is the slot that later appears in the message "its metric 0".
         container.SetMetricAndWeight(&inner, 1.0f, 0);
         // Only one refusal line is expected, so the inner metric's refusal must not add a second
         // one.
         return container.SetSamplingPhysical(-1, 3, 3, 1);
       },
       false, RefusedSpacing("-1 3 3 1", "-1", 0)},
      {"control grid by spacing on a deformation given no images",
       [](Images&) {
         kvrTransformFFD ffd;
         ffd.SetDimension(3);
         return ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f);
       },
       false, kNoTarget},
      {"control grid by node count on a deformation given no images",
       [](Images&) {
         kvrTransformFFD ffd;
         ffd.SetDimension(3);
         return ffd.MallocForControlPoints(5, 5, 5, 1);
       },
       false, kNoTarget},
      {"search with a metric never given images",
       [](Images& im) {
         kvrMetricMIMatrix metric;
         // A transform is given so the search can start. Both images and models are left out, so
         // the message names both.
         im.SetUp(metric, &im.matrix, false, false);
         return RunSearch(metric, im.matrix);
       },
       false, "error: the optimizer's metric cannot be evaluated: " + kNoImages},
      {"value of a metric never given images",
       [](Images& im) {
         kvrMetricMI metric;
         im.SetUp(metric, nullptr, false, false);
         return HasValue(metric);
       },
       false, "error: the mutual information metric cannot be evaluated: " + kNoImages},
      {"value of a metric given images but no models",
       [](Images& im) {
         kvrMetricRMS metric;
         im.SetUp(metric, nullptr, true, false);
         // Only the models are missing, so the line names only SetImageModelingType.
         return HasValue(metric);
       },
       false,
       "error: the root mean square metric cannot be evaluated: it was given no interpolation models "
       "(SetImageModelingType)\n"},
      {"search with a container that holds no metric",
       [](Images& im) {
         kvrMetricContainer container;
         im.SetUp(container, &im.matrix, true, true);
         return RunSearch(container, im.matrix);
       },
       false,
       "error: the optimizer's metric cannot be evaluated: it holds no metric with a weight (SetMetricAndWeight)\n"},
      {"search with a container whose metric was given no images",
       [](Images& im) {
         kvrMetricMIMatrix inner;
         // The inner metric has models but no images. The container's message adds "its metric 0:"
         // before the inner metric's reason.
         im.SetUp(inner, &im.matrix, false, true);
         kvrMetricContainer container;
         container.SetDimension(3);
         container.SetMetricAndWeight(&inner, 1.0f, 0);
         container.SetTransform(&im.matrix);
         return RunSearch(container, im.matrix);
       },
       false,
       "error: the optimizer's metric cannot be evaluated: its metric 0: it was given no images (SetImage)\n"},
      {"null images and models",
       [](Images&) {
         kvrMetricMI metric;
         kvrTransformMatrix t;
         // Each call fails, so || evaluates all three. Three lines are expected in the order of
         // the calls.
         return metric.SetImage(nullptr, nullptr) || metric.SetImageModelingType(nullptr, nullptr) ||
                t.SetImage(nullptr, nullptr);
       },
       false,
       "error: a metric's SetImage needs a test and a reference image, not a null pointer\n"
       "error: a metric's SetImageModelingType needs a test and a reference model, not a null pointer\n"
       "error: a transformation's SetImage needs a test and a reference image, not a null pointer\n"},
      {"a source of one intensity, caught by the front ends' guard",
       [](Images& im) { return kvr::RegImagesHaveContrast(im.target, im.flat); },
       false,
       "error: the source image holds the one intensity 40 in every pixel: there is nothing to register it by (an "
       "empty or failed scan?)\n"},
  };
  // Verbosity is set to 0 so that only the error and warning lines reach standard error, since the
  // comparison below is exact. The loop uses only EXPECT checks, so the restore after it is always
  // reached.
  const int verbosity = glbVerboseOutput;
  glbVerboseOutput = 0;
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Images images;
    // Only the misuse call itself is captured. Output from building the images is left out.
    testing::internal::CaptureStderr();
    const bool returned = c.call(images);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(returned, c.returns);
    EXPECT_EQ(err, c.line);
  }
  glbVerboseOutput = verbosity;
}

}  // namespace
