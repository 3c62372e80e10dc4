// A caller of the kvr library: a free-form registration built from the
// classes. The example head is warped by a known smooth displacement; the
// warped head (target) is registered back onto the head (source) with a
// cubic B-spline free-form deformation, whose gradient the metric computes
// control point by control point over each point's support region; the
// deformation found is compared with the known displacement over the head.
//
//   kvr_example_register_ffd [HEAD3D_FOLDER [SAMPLING ITERATIONS]...]
//
// HEAD3D_FOLDER holds t1.nii.gz (default examples/head3d). Each pair
// SAMPLING ITERATIONS is one level: the sampling spacing in mm and the
// number of iterations (default: 8 mm 10 iterations, then 5 mm 6). Nothing is
// written. Status 0 when every step worked, 1 otherwise.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageDataT.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMetricRMS.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrRegSetup.h"
#include "kvrTransformFFD.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  return 1;
}

// The known displacement (mm) at a world point: each axis a sine along
// another axis, 2 to 2.5 mm in amplitude, 90 to 110 mm in wavelength.
void KnownDisplacement(const float* centre, const float* p, float* u) {
  const double twoPi = 6.283185307179586;
  const double x = p[0] - centre[0], y = p[1] - centre[1], z = p[2] - centre[2];
  u[0] = static_cast<float>(2.5 * std::sin(twoPi * y / 100.0 + 0.3));
  u[1] = static_cast<float>(2.0 * std::sin(twoPi * z / 90.0 + 1.1));
  u[2] = static_cast<float>(2.2 * std::sin(twoPi * x / 110.0 + 0.7));
}

struct Level {
  float sampling;
  int iterations;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "examples/head3d";
  std::vector<Level> levels;
  for (int i = 2; i + 1 < argc; i += 2) {
    const Level l{std::strtof(argv[i], nullptr), std::atoi(argv[i + 1])};
    if (!(l.sampling > 0.0f) || l.iterations < 1) return Fail("a level is a positive sampling and iterations");
    levels.push_back(l);
  }
  if (levels.empty()) levels = {{8.0f, 10}, {5.0f, 6}};
  glbVerboseOutput = 0;

  // 1. The source: the head. The target: the head warped by the known map
  //    K(p) = p + u(p), target(p) = head(K(p)) (linear interpolation, 0
  //    outside), so the registration should find K.
  kvrImageDataT<short> head;
  if (!kvr::OpenImageSafe(&head, folder + "/t1.nii.gz")) return Fail("cannot read " + folder + "/t1.nii.gz");
  const int* size = head.GetImageInfo()->iSize;
  float centre[4] = {(size[0] - 1) / 2.0f, (size[1] - 1) / 2.0f, (size[2] - 1) / 2.0f, 0.0f};
  head.ImageToWorld(centre);
  kvrImageDataT<short> target = head;  // the head's grid
  {
    kvrImageModelingLinearT<short, float> model;
    model.SetImage(&head);
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x) {
          float p[4] = {float(x), float(y), float(z), 0.0f}, u[3];
          head.ImageToWorld(p);
          KnownDisplacement(centre, p, u);
          float q[4] = {p[0] + u[0], p[1] + u[1], p[2] + u[2], 0.0f};
          head.WorldToImage(q);
          const float v = head.InsideImage(q[0], q[1], q[2], q[3])
                              ? model.GetPixelFloatValueWithCheck(q[0], q[1], q[2], q[3])
                              : 0.0f;
          target.GetImageData()[x + size[0] * (y + static_cast<std::int64_t>(size[1]) * z)] =
              static_cast<short>(std::lround(v));
        }
  }

  // 2. The deformation: a control grid of 20 mm over the target, starting
  //    at zero offsets (the identity).
  kvrTransformFFD ffd;
  ffd.SetDimension(3);
  ffd.SetImage(&target, &head);
  if (!ffd.MallocForControlPoints(20.0f, 20.0f, 20.0f, 1.0f)) return Fail("cannot make the control grid");

  // 3. The finite-difference steps: a grid of the same layout, 1 mm at every
  //    node, 0 at the border nodes, which then stay where they are.
  kvrTransformFFD steps;
  kvrTransformBase* stepsBase = &steps;
  ffd.CloneTo(stepsBase);
  steps.SetTransformPara(1.0f);
  kvr::InactivateFFDBorders(&steps);

  // 4. The metric: minus the root mean square difference over the target's
  //    samples. Its gradient is the sweep over the control points: each node
  //    moved by plus and minus its step on the metric's deformation, the
  //    measure taken over the node's support region only, the differences
  //    written into the optimiser's gradient grid; plus the bending force,
  //    -weight x d(bending energy)/d(offset), here about a fifth of the
  //    largest intensity gradient.
  kvrImageModelingLinearT<short, float> modelTarget, modelSource;
  modelTarget.SetImage(&target);
  modelSource.SetImage(&head);
  kvrMetricRMS metric;
  metric.SetDimension(3);
  if (!metric.SetImage(&target, &head) || !metric.SetImageModelingType(&modelTarget, &modelSource) ||
      !metric.SetTransform(&ffd))
    return Fail("the metric refuses the images or the deformation");
  metric.SetWeightFFDBendingEnergy(20.0f);
  metric.SetAnalyticFFDGradient(true);

  // 5. The optimiser, one run per level: each iteration moves the node with
  //    the largest gradient by search length x step = 2 mm, the others in
  //    proportion (no line search: it would carry single nodes far along a
  //    direction that helps the whole image).
  kvrOptimizerGradientConjugate optimiser;
  optimiser.SetMetric(&metric);
  optimiser.SetTransform(&ffd);
  optimiser.SetTransformDifferential(&steps);
  optimiser.SetRegularRate(1.0f);
  optimiser.SetSearchOptimalAlongGradient(0);
  const auto start = std::chrono::steady_clock::now();
  int iterations = 0;
  for (const Level& l : levels) {
    if (!metric.SetSamplingPhysical(l.sampling, l.sampling, l.sampling, 1.0f))
      return Fail("the metric refuses the sampling");
    optimiser.SetMaxStep(l.iterations);
    optimiser.SetSearchLength(2.0f);
    if (!optimiser.Run()) return Fail("the registration failed");
    iterations += optimiser.GetCurrentStep();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // 6. The distance between the deformation's and the known map's image of
  //    each point of the head (target intensity above 20, every second
  //    voxel), before (the identity) and after.
  double sumBefore = 0, sumAfter = 0, maxBefore = 0, maxAfter = 0;
  long count = 0;
  for (int z = 0; z < size[2]; z += 2)
    for (int y = 0; y < size[1]; y += 2)
      for (int x = 0; x < size[0]; x += 2) {
        if (target.GetPixelGreyscale(x, y, z) <= 20) continue;
        float p[4] = {float(x), float(y), float(z), 0.0f}, u[3], found[4];
        target.ImageToWorld(p);
        KnownDisplacement(centre, p, u);
        ffd.TransformWorldToWorld(p, found);
        double before = 0, after = 0;
        for (int a = 0; a < 3; ++a) {
          before += double(u[a]) * u[a];
          const double d = double(found[a]) - (double(p[a]) + u[a]);
          after += d * d;
        }
        before = std::sqrt(before);
        after = std::sqrt(after);
        sumBefore += before;
        sumAfter += after;
        maxBefore = before > maxBefore ? before : maxBefore;
        maxAfter = after > maxAfter ? after : maxAfter;
        ++count;
      }
  if (count == 0) return Fail("the target has no head voxels");
  std::printf("distance to the known map over the head (%ld points) before: mean %.3f mm, largest %.3f mm\n", count,
              sumBefore / count, maxBefore);
  std::printf("distance to the known map over the head after: mean %.3f mm, largest %.3f mm\n", sumAfter / count,
              maxAfter);
  std::printf("registration: %zu levels, %d iterations, %.1f s\n", levels.size(), iterations, seconds);
  return 0;
}
