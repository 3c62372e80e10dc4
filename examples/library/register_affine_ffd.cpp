// A caller of the kvr library: an affine registration, then a free-form one
// that starts from it, built from the classes.
//
//   kvr_example_register_affine_ffd TARGET SOURCE PREFIX [options]
//
// Registers SOURCE onto TARGET (images of one modality and intensity scale):
//   1. affine: the 12 matrix entries (kvrTransformMatrix) by normalised mutual
//      information with its analytic gradient (kvrMetricMIMatrix), four levels
//      with per-level smoothing and a line search, searched about the target's
//      centre (kvrTargetCentredWorld) so that a pair registers alike wherever
//      it sits in the world;
//   2. free-form: a cubic B-spline deformation (kvrTransformFFD) applied after
//      the affine (the metric's forward-composed transformation), by minus the
//      root mean square difference (kvrMetricRMS) with its analytic
//      control-point gradient, control grids from coarse to
//      fine (each the exact subdivision of the previous one), levels with
//      per-level smoothing, a fixed step that shrinks when the gradient turns
//      back, and a bending weight that follows the grid and the intensities;
//      samples only in the box of the target's foreground.
// Writes the whole map from target to source as one displacement field on the
// target grid, PREFIX.FLD with its component images PREFIX_x/y/z.nii.gz, and
// the stages' own results, PREFIX_affine.AFF and PREFIX_ffd.FFD (the map is the
// deformation applied to the affine's image of a target point). Prints each
// level's iterations and time and each stage's time. Status 0 when every step
// worked, 1 after an "error: " line otherwise. What cannot work is refused
// before the registration: images that are not 3-D volumes (a single slice
// stored as a volume included), and result names in a folder that does not
// exist, that are folders or special files, or that would replace an input
// image. The files under PREFIX are those of the run: "-affine-only" removes a
// PREFIX_ffd.FFD an earlier run left.
//
// Options (defaults: the recipe of docs/library.md, "Worked examples"):
//   -grid MM         final control-grid spacing (20)
//   -grids N         control grids, coarse to fine, each half the previous
//                    spacing (2: 40 then 20 mm)
//   -sampling MM...  one sampling spacing per free-form level, coarse first;
//                    the levels are spread over the grids, the later grids
//                    taking the extra ones (default 8 6 5: 8 mm on the 40 mm
//                    grid, 6 and 5 mm on the 20 mm one)
//   -iterations N    iterations per free-form level (15)
//   -length L        search length of each free-form level's first step, in
//                    units of the finite-difference step (2)
//   -bending W       bending weight at a 20 mm grid for images of 255 grey
//                    levels; scaled to the grid and the intensities (20)
//   -gradient G      the free-form gradient: "analytic" (the metric's
//                    analytic control-point gradient, one pass over the
//                    samples) or "differences" (central differences per
//                    control point) (analytic)
//   -affine-only     stop after the affine (the field is the affine's)
//   -threads N       threads of the pool (default: OMP_NUM_THREADS or all)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageFileUtils.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrImageProcessGaussianT.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMetricRMS.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrParallel.h"
#include "kvrRegSetup.h"
#include "kvrResultFileSet.h"
#include "kvrResultNames.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformFactory.h"
#include "kvrTransformFFD.h"
#include "kvrTransformFields.h"
#include "kvrTransformMatrix.h"

namespace {

using Image = kvrImageDataT<short>;
using Clock = std::chrono::steady_clock;

// Voxels each image needs along every axis: along an axis of one voxel the
// linear interpolation has nothing to interpolate between, and neither stage
// can move the image along it.
constexpr int kMinVoxelsPerAxis = 2;

int Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The image smoothed for a level sampled every `sampling` mm: per axis a
// Gaussian of sigma = sqrt(r^2 - 1) / 3 voxels, r = sampling / spacing (no
// smoothing where r <= 1), as kvralign's "-smootht -1 -smoothr -1".
bool SmoothForSampling(const Image& image, float sampling, Image& out) {
  float sigma[4] = {0, 0, 0, 0};
  const float* spacing = image.GetImageSpacing();
  for (int i = 0; i < 3 && i < image.GetDimension(); ++i) {
    const float r = sampling / spacing[i];
    if (r * r > 1.0f) sigma[i] = std::sqrt(r * r - 1.0f) / 3.0f;
  }
  out = image;
  kvrImageProcessGaussianT<short, short> gaussian;
  gaussian.SetSigmas(sigma);
  gaussian.SetImage(const_cast<Image*>(&image), &out);
  return gaussian.Evaluate();
}

// The intensity scale: the 99th percentile of the target's positive values.
float IntensityScale(const Image& image) {
  std::vector<short> values;
  const short* p = image.GetImageData();
  for (std::int64_t i = 0; i < image.GetNumberOfPixels(); ++i)
    if (p[i] > 0) values.push_back(p[i]);
  if (values.empty()) return 0.0f;
  const std::size_t k = values.size() * 99 / 100;
  std::nth_element(values.begin(), values.begin() + k, values.end());
  return values[k];
}

// The box of the target's voxels above `threshold`, widened by `margin` mm on
// every side, as world corners whose voxel images are the box's lower and
// upper corner (the metric's region of interest). False when no voxel is
// above the threshold.
bool ForegroundBox(const Image& image, float threshold, float margin, float* from, float* to) {
  const int* n = image.GetImageInfo()->iSize;
  int lo[3] = {n[0], n[1], n[2]}, hi[3] = {-1, -1, -1};
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y)
      for (int x = 0; x < n[0]; ++x)
        if (image.GetPixelGreyscale(x, y, z) > threshold) {
          const int p[3] = {x, y, z};
          for (int i = 0; i < 3; ++i) {
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
          }
        }
  if (hi[0] < 0) return false;
  const float* spacing = image.GetImageSpacing();
  for (int i = 0; i < 3; ++i) {
    from[i] = static_cast<float>(std::max(0, lo[i] - static_cast<int>(std::ceil(margin / spacing[i]))));
    to[i] = static_cast<float>(std::min(n[i] - 1, hi[i] + static_cast<int>(std::ceil(margin / spacing[i]))));
  }
  from[3] = to[3] = 0.0f;
  image.ImageToWorld(from);
  image.ImageToWorld(to);
  return true;
}

struct Options {
  float grid = 20.0f;
  int grids = 2;
  std::vector<float> sampling = {8.0f, 6.0f, 5.0f};
  int iterations = 15;
  float length = 2.0f;
  float bending = 20.0f;
  bool analytic = true;
  bool affineOnly = false;
  int threads = 0;
};

bool ParseOptions(int argc, char** argv, Options& o, std::string& why) {
  auto number = [&](int i, float& v) {
    char* end = nullptr;
    if (i >= argc) return false;
    v = std::strtof(argv[i], &end);
    return end != argv[i] && *end == '\0' && std::isfinite(v);
  };
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    float v = 0;
    if (a == "-grid" && number(i + 1, v) && v > 0) {
      o.grid = v;
      ++i;
    } else if (a == "-grids" && number(i + 1, v) && v >= 1 && v <= 4 && v == std::floor(v)) {
      o.grids = static_cast<int>(v);
      ++i;
    } else if (a == "-sampling" && number(i + 1, v) && v > 0) {
      o.sampling.clear();
      while (number(i + 1, v) && v > 0) {
        o.sampling.push_back(v);
        ++i;
      }
    } else if (a == "-iterations" && number(i + 1, v) && v >= 1 && v == std::floor(v)) {
      o.iterations = static_cast<int>(v);
      ++i;
    } else if (a == "-length" && number(i + 1, v) && v > 0) {
      o.length = v;
      ++i;
    } else if (a == "-bending" && number(i + 1, v) && v >= 0) {
      o.bending = v;
      ++i;
    } else if (a == "-threads" && number(i + 1, v) && v >= 1 && v == std::floor(v)) {
      o.threads = static_cast<int>(v);
      ++i;
    } else if (a == "-gradient" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "analytic" || std::string(argv[i + 1]) == "differences")) {
      o.analytic = std::string(argv[i + 1]) == "analytic";
      ++i;
    } else if (a == "-affine-only") {
      o.affineOnly = true;
    } else {
      why = "option " + a + " is unknown or lacks a valid value";
      return false;
    }
  }
  if (static_cast<int>(o.sampling.size()) < o.grids) {
    why = "give at least one sampling spacing per control grid";
    return false;
  }
  return true;
}

// The affine stage: kvralign's recommended 3-D schedule on the matrix path.
// One level's search: `t` optimised on `metric` with the finite-difference
// steps `steps`; a line search along each direction or fixed steps, the step
// length divided by `rate` whenever the gradient turns back.
bool RunLevel(kvrOptimizerGradientConjugate& optimiser, kvrMetricBase& metric, kvrTransformBase& t,
              kvrTransformBase& steps, int iterations, float length, int lineSearch, float rate) {
  optimiser.SetMetric(&metric);
  optimiser.SetTransform(&t);
  optimiser.SetTransformDifferential(&steps);
  optimiser.SetMaxStep(iterations);
  optimiser.SetSearchLength(length);
  optimiser.SetSearchOptimalAlongGradient(lineSearch);
  optimiser.SetRegularRate(rate);
  return optimiser.Run();
}

bool RegisterAffine(const Image& target, const Image& source, kvrTransformMatrix& affine) {
  struct Level {
    float sampling;
    int iterations;
    float length, rate;
  };
  const Level levels[] = {{12.0f, 5, 0.4f, 1.0f}, {12.0f, 100, 2.5f, 1.0f}, {8.0f, 80, 0.7f, 2.0f},
                          {5.3f, 50, 0.3f, 2.0f}};
  Image& t = const_cast<Image&>(target);
  Image& s = const_cast<Image&>(source);
  affine.SetImage(&t, &s);
  affine.SetTransformIdentity();
  // The search about the target's centre, wherever the pair sits in the
  // world: both images' worlds moved until Restore (the levels' copies made
  // from them included), the affine carried into them and back.
  // How the two relate, decided on the images as read (kinds that cannot
  // meet are refused here; two volumes relate by their headers).
  const kvrImagePairRelation relation(t, s);
  if (!relation.Check()) return false;
  kvrTargetCentredWorld centred(t, s, affine, relation);
  kvrTransformMatrix steps = affine;  // once, from the first level's length, measured from the centre
  steps.InitialGradientDifferentialStep(target.GetImageInfo(), nullptr, 1.0f, 0.002f, 0.002f, levels[0].length);

  kvrImageModelingLinearT<short, float> modelTarget, modelSource;
  kvrMetricMIMatrix metric;
  metric.SetDimension(3);
  kvrOptimizerGradientConjugate optimiser;
  Image levelTarget, levelSource;
  for (const Level& l : levels) {
    // Fresh smoothed copies: the metric resamples and crops its target in place.
    if (!SmoothForSampling(target, l.sampling, levelTarget) || !SmoothForSampling(source, l.sampling, levelSource))
      return false;
    modelTarget.SetImage(&levelTarget);
    modelSource.SetImage(&levelSource);
    if (!metric.SetImage(&levelTarget, &levelSource) || !metric.SetImageModelingType(&modelTarget, &modelSource) ||
        !metric.SetTransform(&affine))
      return false;
    if (!metric.SetSamplingPhysical(l.sampling, l.sampling, l.sampling, 1.0f)) return false;
    const Clock::time_point t0 = Clock::now();
    if (!RunLevel(optimiser, metric, affine, steps, l.iterations, l.length, 1, l.rate)) return false;
    std::printf("affine level %d: sampling %.1f mm, %d iterations, %.2f s\n", static_cast<int>(&l - levels) + 1,
                l.sampling, static_cast<int>(optimiser.GetValueHistory().size()), Seconds(t0));
  }
  return centred.Restore();
}

// The free-form stage after the affine. The deformation's grid covers the
// target; it is applied to the affine's image of each target point. rmsBefore and
// rmsAfter: the last level's difference before and after its search.
bool RegisterFreeForm(const Image& target, const Image& source, kvrTransformMatrix& affine, kvrTransformFFD& ffd,
                      const Options& o, double& rmsBefore, double& rmsAfter) {
  Image& t = const_cast<Image&>(target);
  Image& s = const_cast<Image&>(source);
  ffd.SetDimension(3);
  ffd.SetImage(&t, &s);
  const float coarsest = o.grid * static_cast<float>(1 << (o.grids - 1));
  if (!ffd.MallocForControlPoints(coarsest, coarsest, coarsest, 1.0f)) return false;

  // The bending weight for this grid and these intensities: the metric's
  // gradient per node is a local mean, whose balance against the bending
  // force (a mean over the grid's cells) follows the number of cells, that
  // is (20 mm / spacing)^3, and the intensity scale (the force of the data
  // grows with it).
  const float scale = IntensityScale(target);
  // Samples only around the head: the box of the target above 5 % of its
  // intensity scale, 10 mm wider on every side (nodes whose support holds no
  // sample are left where they are).
  float roiFrom[4], roiTo[4];
  const bool roi = ForegroundBox(target, 0.05f * scale, 10.0f, roiFrom, roiTo);
  auto weight = [&](float spacing) {
    return o.bending * (scale / 255.0f) * std::pow(20.0f / spacing, 3.0f);
  };

  kvrImageModelingLinearT<short, float> modelTarget, modelSource;
  kvrMetricRMS metric;
  metric.SetDimension(3);
  metric.SetAnalyticFFDGradient(o.analytic);
  kvrOptimizerGradientConjugate optimiser;
  Image levelTarget, levelSource;

  // The levels spread over the grids: the later grids take the extra ones.
  const int levels = static_cast<int>(o.sampling.size());
  std::vector<int> gridOfLevel;
  for (int g = 0; g < o.grids; ++g) {
    const int n = levels / o.grids + (g >= o.grids - levels % o.grids ? 1 : 0);
    for (int k = 0; k < n; ++k) gridOfLevel.push_back(g);
  }
  kvrTransformFFD steps;
  int grid = -1;
  float spacing[4] = {0, 0, 0, 0};  // of the current grid
  for (int l = 0; l < levels; ++l) {
    if (gridOfLevel[l] != grid) {
      if (grid >= 0 && !ffd.ResampleDownHalf()) return false;
      grid = gridOfLevel[l];
      // Finite-difference steps of 1/20 of the spacing; the border nodes,
      // whose supports reach beyond the target, stay where they are.
      ffd.GetCtrGridSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
      kvrTransformBase* p = &steps;
      if (ffd.CloneTo(p) == nullptr) return false;
      steps.SetTransformPara(spacing[0] / 20.0f);
      kvr::InactivateFFDBorders(&steps);
      metric.SetWeightFFDBendingEnergy(weight(spacing[0]));
    }
    const float sampling = o.sampling[l];
    if (!SmoothForSampling(target, sampling, levelTarget) || !SmoothForSampling(source, sampling, levelSource))
      return false;
    modelTarget.SetImage(&levelTarget);
    modelSource.SetImage(&levelSource);
    if (!metric.SetImage(&levelTarget, &levelSource) || !metric.SetImageModelingType(&modelTarget, &modelSource) ||
        !metric.SetTransform(&ffd) || !metric.SetForwardComposedTransform(&affine))
      return false;
    if (!metric.SetSamplingPhysical(sampling, sampling, sampling, 1.0f)) return false;
    if (roi) metric.SetWorldRoi(roiFrom[0], roiTo[0], roiFrom[1], roiTo[1], roiFrom[2], roiTo[2], 0.0f, 0.0f);
    // The difference before and after the level, both on its own smoothed
    // images: levels with other smoothing give other figures.
    long double v = 0;
    metric.GetValue(v);
    rmsBefore = -static_cast<double>(v);
    const Clock::time_point t0 = Clock::now();
    if (!RunLevel(optimiser, metric, ffd, steps, o.iterations, o.length, 0, 2.0f)) return false;
    metric.GetValue(v);
    rmsAfter = -static_cast<double>(v);
    std::printf("free-form level %d: grid %.1f mm, sampling %.1f mm, %d iterations, rms difference %.3f -> %.3f, "
                "%.2f s\n",
                l + 1, spacing[0], sampling, optimiser.GetCurrentStep(), rmsBefore, rmsAfter, Seconds(t0));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4)
    return Fail("usage: kvr_example_register_affine_ffd TARGET SOURCE PREFIX [-grid MM] [-grids N] "
                "[-sampling MM...] [-iterations N] [-length L] [-bending W] [-gradient analytic|differences] "
                "[-affine-only] [-threads N]");
  Options o;
  std::string why;
  if (!ParseOptions(argc, argv, o, why)) return Fail(why);
  const std::string prefix = argv[3];
  if (o.threads > 0) kvr::SetNumberOfThreads(o.threads);
  glbVerboseOutput = 0;

  Image target, source;
  if (!kvr::OpenImageSafe(&target, argv[1])) return Fail(std::string("cannot read the target ") + argv[1]);
  if (!kvr::OpenImageSafe(&source, argv[2])) return Fail(std::string("cannot read the source ") + argv[2]);
  for (const Image* image : {&target, &source}) {
    const std::string which = image == &target ? "target " + std::string(argv[1]) : "source " + std::string(argv[2]);
    if (image->GetDimension() != 3) return Fail("the images must be 3-D; the " + which + " is " +
                                                std::to_string(image->GetDimension()) + "-D");
    const int* n = image->GetImageInfo()->iSize;
    if (std::min(n[0], std::min(n[1], n[2])) < kMinVoxelsPerAxis)
      return Fail("the images must be volumes of at least " + std::to_string(kMinVoxelsPerAxis) +
                  " voxels along each axis; the " + which + " has " + std::to_string(n[0]) + "x" +
                  std::to_string(n[1]) + "x" + std::to_string(n[2]) +
                  " (a single slice stored as a volume cannot be registered in 3-D)");
  }
  if (target.GetPixelGreyscaleMax() == target.GetPixelGreyscaleMin() ||
      source.GetPixelGreyscaleMax() == source.GetPixelGreyscaleMin())
    return Fail("an image has one intensity in every voxel: nothing to register");

  // The results' names get the checks of the files they will be before the
  // work: a prefix with no file name (out/ would write the hidden out/.FLD), a
  // folder that does not exist, a name that is a folder or would replace an
  // input is said now, not after the registration.
  kvrTransformMatrix affine;
  kvrTransformFFD ffd;
  kvrTransformFields fieldNames;
  fieldNames.SetDimension(3);
  std::vector<std::string> names = kvr::TransformSaveFileNames(fieldNames, prefix + ".FLD");
  const std::vector<std::string> affineNames = kvr::TransformSaveFileNames(affine, prefix + "_affine");
  const std::vector<std::string> ffdNames = kvr::TransformSaveFileNames(ffd, prefix + "_ffd");
  names.insert(names.end(), affineNames.begin(), affineNames.end());
  if (!o.affineOnly) names.insert(names.end(), ffdNames.begin(), ffdNames.end());
  std::vector<std::string> inputs;
  for (const char* input : {argv[1], argv[2]})
    for (const std::string& name : kvr::ImageFileNames(input)) inputs.push_back(name);
  if (!kvr::CheckSaveName(prefix) || !kvr::CheckResultNames(names, inputs)) return 1;

  const Clock::time_point start = Clock::now();
  if (!RegisterAffine(target, source, affine)) return Fail("the affine registration failed");
  std::printf("affine: %.2f s\n", Seconds(start));

  if (!o.affineOnly) {
    const Clock::time_point t0 = Clock::now();
    double before = 0, after = 0;
    if (!RegisterFreeForm(target, source, affine, ffd, o, before, after))
      return Fail("the free-form registration failed");
    std::printf("free-form: %.2f s (last level's rms difference %.3f -> %.3f)\n", Seconds(t0), before, after);
  }

  // The whole map, target -> source, frozen into one field on the target grid:
  // the list is applied in order, the affine first.
  const Clock::time_point t1 = Clock::now();
  float extent[4] = {0, 0, 0, 0};
  target.GetImageExtent(extent);
  const kvrTransformBase* chain[2] = {&affine, &ffd};
  std::unique_ptr<kvrTransformFields> field(kvrTransformFields::ConcatenateTransforms(
      chain, o.affineOnly ? 1 : 2, 3, target.GetImageSpacing(), extent, nullptr, nullptr, target.GetImageInfo()));
  if (!field) return Fail("the displacement field cannot be made");
  // All the results or none: the writers build each file under a temporary
  // name and the set puts them in place together, never over an input. An
  // affine-only run removes the deformation an earlier run left under the
  // prefix, so that the files under it are all of this run.
  kvrResultFileSet files;
  for (const std::string& input : inputs) files.ProtectInput(input);
  if (!field->SaveTransform2Disc(prefix + ".FLD") || !affine.SaveTransform2Disc(prefix + "_affine") ||
      (!o.affineOnly && !ffd.SaveTransform2Disc(prefix + "_ffd")) || !files.Commit())
    return Fail("cannot write the results under " + prefix);
  if (o.affineOnly) kvr::RemoveStaleResults(ffdNames, inputs);
  std::printf("field: %.2f s\n", Seconds(t1));
  std::printf("total: %.2f s, %d threads\n", Seconds(start), kvr::NumberOfThreads());
  return 0;
}
