/*
 * Resamples short images through a chain of transforms and fills voxels left empty.
 * BackwardTransformImageByList binds an interpolation model chosen by code and pulls each output
 * voxel from the source. The two forward functions push source positions into the output: the
 * nearest form writes single values, and the B-spline form splats with cubic weights and then
 * normalises. Both pre-fill the output with the empty value. FillEmptyVoxelByMean3D can then
 * replace those voxels with inverse-distance means. GetMaskImageVolumeByResample estimates a
 * mask's volume by sampling it linearly on a grid of given spacing.
 */
#include "kvrImageTransformByList.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "kvrConsole.h"
#include "kvrImageFileUtils.h"
#include "kvrImageModelingBsplineT.h"
#include "kvrImageModelingLinearT.h"
#include "kvrMathUtils.h"
#include "kvrTransformUtils.h"

namespace kvr {

namespace {

bool HasPixels(const kvrImageDataT<short>* image) { return image != nullptr && !image->IsEmpty(); }

// Index of a grid coordinate truncated toward zero, when it lies in
// (-2, n + 1) (beyond that nothing of a 4-voxel window reaches the grid).
bool TruncatedIndex(float c, int n, int& i) {
  // Example for n = 10: c in (-2, 11) is accepted. The range check also keeps the int conversion
  // from overflowing.
  if (!(c > -2.0f && c < static_cast<float>(n) + 1.0f)) return false;
  // Truncation goes toward zero, so -1.5 gives -1, not -2.
  i = static_cast<int>(c);
  return true;
}

// Nearest index (kvr::round) of a coordinate that may lie anywhere; false
// when it cannot lie in [0, n - 1].
bool RoundedIndex(float c, int n, int& i) {
  // The window (-1, n) is checked before rounding so that far-off values never reach the int
  // conversion. The rounded index is checked again because the rounding rule decides the edge
  // cases.
  if (!(c > -1.0f && c < static_cast<float>(n))) return false;
  i = kvr::round(c);
  return i >= 0 && i < n;
}

}  // namespace

bool BackwardTransformImageByList(kvrImageDataT<short>* output, kvrImageDataT<short>* source,
                                  const kvrTransformBase* const* list, int count, int code, bool useBackground,
                                  short background) {
  if (!HasPixels(output) || !HasPixels(source)) {
    std::cerr << "error: BackwardTransformImageByList needs a source and an output image with pixels\n";
    return false;
  }
  std::unique_ptr<kvrImageModelingBaseT<short, float>> model;
  // Code 0 uses the base model, 1 linear and 3 B-spline. Any other code, 2 included, falls back to
  // linear with a warning.
  switch (code) {
    case 0: model.reset(new kvrImageModelingBaseT<short, float>()); break;
    case 1: model.reset(new kvrImageModelingLinearT<short, float>()); break;
    case 3: {
      auto* bspline = new kvrImageModelingBsplineT<short, float>();
      model.reset(bspline);
      bspline->SetImage(source);
      // Coefficient failure returns false before any resampling, leaving `output` untouched.
      if (!bspline->ComputeCoefficient()) {
        // A library call never ends its caller's process: the caller hears
        // of it and decides.
        std::cerr << "error: compute bspline coeffiicent fail \n";
        return false;
      }
      break;
    }
    default:
      std::cerr << "warning: undefined interpolation (force into use linear) \n";
      model.reset(new kvrImageModelingLinearT<short, float>());
      break;
  }
  model->SetImage(source);
  model->ResampleThroughList(output, list, count, useBackground, background, true);
  return true;
}

void ForwardNearestTransformImageByList(const kvrImageModelingBaseT<short, float>* modelA,
                                        const kvrImageModelingBaseT<short, float>* /*modelB*/,
                                        kvrImageDataT<short>* output, const kvrTransformBase* const* list,
                                        int count, int empty) {
  if (modelA == nullptr || !HasPixels(modelA->GetImage()) || !HasPixels(output)) {
    std::cerr << "error: ForwardNearestTransformImageByList needs a bound model and an output image with pixels\n";
    return;
  }
  const short emptyValue = SaturateRound<short>(empty);
  const std::int64_t total = output->GetNumberOfPixels();
  short* out = output->GetImageData();
  // The pre-fill leaves every voxel that no source position reaches at the empty value, which the
  // fill functions search for.
  std::fill(out, out + total, emptyValue);
  if (glbVerboseOutput > 0) std::cout << "success: set empty of image \n";
  const kvrImageDataT<short>* a = modelA->GetImage();
  const int dim = output->GetDimension();
  const int* n = output->GetImageSize();
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          const int own[4] = {x, y, z, t};
          float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(t)};
          // p goes to world coordinates. q is p carried through the transform list and expressed
          // on the output grid. p itself is then re-expressed in A's grid, so A's value at the
          // untransformed point lands at the transformed voxel.
          output->ImageToWorld(p);
          float q[4] = {p[0], p[1], p[2], p[3]};
          TransformWorld2WorldByCollection(list, count, dim, p, q);
          output->WorldToImage(q);
          a->WorldToImage(p);
          int r[4] = {x, y, z, t};
          bool inside = true;
          // Only the first `dim` axes are rounded and bounds-checked. Higher axes keep the voxel's
          // own index.
          for (int i = 0; i < 4 && inside; ++i) {
            if (i < dim)
              inside = RoundedIndex(q[i], n[i], r[i]);
            else
              r[i] = own[i];
          }
          if (!inside) continue;
          const float v = modelA->GetPixelFloatValueWithCheck(p[0], p[1], p[2], p[3]);
          // When several voxels map to the same r, the last one visited wins.
          out[output->GetImageInfo()->GridToIndex(r[0], r[1], r[2], r[3])] = SaturateTruncate<short>(v);
        }
}

void ForwardBSplineTransformImageByList(const kvrImageDataT<short>* source, kvrImageDataT<short>* output,
                                        const kvrTransformBase* const* list, int count, int empty) {
  if (!HasPixels(source) || !HasPixels(output)) {
    std::cerr << "error: ForwardBSplineTransformImageByList needs a source and an output image with pixels\n";
    return;
  }
  // Results are later clamped to the source's grey range, since splatting can overshoot it.
  const short lowest = source->GetPixelGreyscaleMin();
  const short highest = source->GetPixelGreyscaleMax();
  const short emptyValue = SaturateRound<short>(empty);
  const std::int64_t total = output->GetNumberOfPixels();
  short* out = output->GetImageData();
  std::fill(out, out + total, emptyValue);
  if (glbVerboseOutput > 1) std::cout << "debug: set empty of image \n";

  // Weight and weighted-sum images on the output grid.
  std::vector<float> weight(static_cast<std::size_t>(total), 0.0f);
  std::vector<float> sum(static_cast<std::size_t>(total), 0.0f);
  const int dim = output->GetDimension();
  const int* on = output->GetImageSize();
  const kvrImageInfo* oinfo = output->GetImageInfo();
  // Weight rows for axes at or beyond `spread` are never updated and stay 1, so those axes do not
  // attenuate the splat.
  const int spread = std::min(source->GetDimension(), 3);
  const int* sn = source->GetImageSize();
  float w[3][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
  for (int t = 0; t < sn[3]; ++t)
    for (int z = 0; z < sn[2]; ++z)
      for (int y = 0; y < sn[1]; ++y)
        for (int x = 0; x < sn[0]; ++x) {
          const float v = static_cast<float>(source->GetPixelGreyscale(x, y, z, t));
          float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(t)};
          source->ImageToWorld(p);
          float q[4] = {p[0], p[1], p[2], p[3]};
          TransformWorld2WorldByCollection(list, count, dim, p, q);
          output->WorldToImage(q);
          int i[4];
          bool near = true;
          for (int k = 0; k < 4 && near; ++k) near = TruncatedIndex(q[k], on[k], i[k]);
          // The base voxel itself must lie in the output. Otherwise the whole window is skipped,
          // even if neighbours would fit.
          if (!near || !output->InsideImage(i[0], i[1], i[2], i[3])) continue;
          for (int k = 0; k < spread; ++k) {
            const float f = q[k] - static_cast<float>(i[k]);
            // Four weights per axis for offsets -1 to 2, taken from the fractional part f of the
            // coordinate.
            for (int o = -1; o <= 2; ++o) w[k][o + 1] = BSplinei(o, f);
          }
          for (int c = -1; c <= 2; ++c)
            for (int b = -1; b <= 2; ++b)
              for (int a = -1; a <= 2; ++a) {
                if (!output->InsideImage(i[0] + a, i[1] + b, i[2] + c, i[3])) continue;
                const float wt = w[0][a + 1] * w[1][b + 1] * w[2][c + 1];
                const int idx = oinfo->GridToIndex(i[0] + a, i[1] + b, i[2] + c, i[3]);
                weight[idx] += wt;
                sum[idx] += wt * v;
              }
        }
  for (std::int64_t k = 0; k < total; ++k) {
    if (!(weight[k] > 0.0f)) continue;
    // Example: contributions of weight 0.5 at value 100 and 0.25 at value 200 give (50 + 50) /
    // 0.75 = 133.3, stored as 133 after rounding.
    short value = SaturateRound<short>(sum[k] / weight[k]);
    if (value < lowest) value = lowest;
    if (value > highest) value = highest;
    out[k] = value;
  }
}

// Replaces one empty voxel with the inverse-distance mean of the non-empty voxels in a cube of
// half-width h. h takes the values 1, 2, 4 and so on while h < limit, and the search stops at the
// first cube holding any. With limit 5 the half-widths are 1, 2 and 4. A voxel with nothing in
// reach stays empty, and so does every voxel when limit <= 1.
void __FillEmptyVoxelByLinearMean3D(kvrImageDataT<short>* image, int empty, int limit, int x, int y, int z) {
  if (!HasPixels(image) || !image->InsideImage(x, y, z, 0)) return;
  const short emptyValue = SaturateRound<short>(empty);
  if (image->GetPixelGreyscale(x, y, z, 0) != emptyValue) return;
  const int* n = image->GetImageSize();
  const int c[3] = {x, y, z};
  for (long long h = 1; h < limit; h *= 2) {
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      // Working in long long keeps c ± h from overflowing int before clamping to the grid.
      lo[k] = static_cast<int>(std::max<long long>(c[k] - h, 0));
      hi[k] = static_cast<int>(std::min<long long>(c[k] + h, n[k] - 1));
    }
    long double weightSum = 0, valueSum = 0;
    for (int k = lo[2]; k <= hi[2]; ++k)
      for (int j = lo[1]; j <= hi[1]; ++j)
        for (int i = lo[0]; i <= hi[0]; ++i) {
          const short v = image->GetPixelGreyscale(i, j, k, 0);
          if (v == emptyValue) continue;
          const int d2 = (i - x) * (i - x) + (j - y) * (j - y) + (k - z) * (k - z);
          const float d = std::sqrt(static_cast<float>(d2));
          // Skips the centre, the only voxel at distance 0.
          if (!(d > 0.0f)) continue;
          const long double wt = 1.0L / d;
          weightSum += wt;
          valueSum += wt * v;
        }
    if (weightSum > 0) {
      image->SetPixelByGreyscale(x, y, z, 0, SaturateRound<short>(static_cast<float>(valueSum / weightSum)));
      return;
    }
  }
}

void FillEmptyVoxelByMean3D(kvrImageDataT<short>* image, int empty, int limit, int final) {
  if (!HasPixels(image)) {
    std::cerr << "error: FillEmptyVoxelByMean3D of an image without pixels\n";
    return;
  }
  const short emptyValue = SaturateRound<short>(empty);
  const short finalValue = SaturateRound<short>(final);
  const int* n = image->GetImageSize();
  // Directions of z, y and x per sweep (true: upward from the middle).
  const bool sweeps[8][3] = {{true, true, true},   {false, true, true},  {true, true, false},
                             {false, true, false}, {true, false, true},  {false, false, true},
                             {true, false, false}, {false, false, false}};
  // Each sweep starts at the middle voxel and runs to one corner, one octant per sweep. Voxels
  // filled earlier count as non-empty for later ones, so filled values spread outward. Example:
  // with n[2] = 5, z runs 2, 3, 4 upward or 2, 1, 0 downward. The middle planes are visited by
  // every sweep.
  for (const auto& s : sweeps) {
    const int step[3] = {s[2] ? 1 : -1, s[1] ? 1 : -1, s[0] ? 1 : -1};  // x, y, z
    const int end[3] = {s[2] ? n[0] : -1, s[1] ? n[1] : -1, s[0] ? n[2] : -1};
    for (int z = n[2] / 2; z != end[2]; z += step[2])
      for (int y = n[1] / 2; y != end[1]; y += step[1])
        for (int x = n[0] / 2; x != end[0]; x += step[0])
          __FillEmptyVoxelByLinearMean3D(image, emptyValue, limit, x, y, z);
  }
  const std::int64_t total = image->GetNumberOfPixels();
  short* p = image->GetImageData();
  // Voxels that no sweep could fill get the final value.
  for (std::int64_t i = 0; i < total; ++i)
    if (p[i] == emptyValue) p[i] = finalValue;
}

float GetMaskImageVolumeByResample(const kvrImageDataT<short>* mask, float sx, float sy, float sz) {
  if (!HasPixels(mask)) return 0.0f;
  const float spacing[4] = {sx, sy, sz, 0.0f};
  const int dim = std::min(mask->GetDimension(), 3);
  const int* n = mask->GetImageSize();
  const float* own = mask->GetImageSpacing();
  // The resampled grid must be describable: positive finite spacings, and a
  // voxel count that int indices reach.
  double voxels = 1.0;
  for (int i = 0; i < 3; ++i) {
    if (!(std::isfinite(spacing[i]) && spacing[i] > 0.0f)) {
      std::cerr << "error: mask volume at spacing " << spacing[i] << " on axis " << i << "\n";
      return 0.0f;
    }
    // Example: 100 voxels at spacing 1 resampled at spacing 2 gives ceil(99 / 2 + 1) = 51 along
    // that axis.
    if (i < dim) voxels *= std::ceil(static_cast<double>(n[i] - 1) * own[i] / spacing[i] + 1.0);
  }
  // The guard rejects grids whose voxel count reaches INT_MAX before any image size is set.
  if (!(voxels < static_cast<double>(INT_MAX))) {
    std::cerr << "error: mask volume: the grid at the spacing (" << sx << ", " << sy << ", " << sz
              << ") is too large\n";
    return 0.0f;
  }
  int size[4] = {1, 1, 1, 1};
  mask->GetImageSizeUsingSpacing(spacing, size);
  kvrImageInfo record;
  mask->GetImageInfo(&record);
  for (int i = 0; i < 3; ++i) {
    record.fSpacing[i] = spacing[i];
    record.iSize[i] = size[i];
  }
  record.UpdateOrientationInfo(-2);

  kvrImageModelingLinearT<short, float> model;
  model.SetImage(const_cast<kvrImageDataT<short>*>(mask));
  kvrImageModelingLinearT<short, float>::View view;
  model.GetView(view);
  const kvrImageInfo* maskInfo = mask->GetImageInfo();
  // Summed in double: a float sum of millions of samples drifts by percents.
  double total = 0.0;
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.0f};
        // Each voxel of the resampled grid goes to world coordinates and then to the mask's own
        // grid, where it is sampled linearly.
        record.ImageToWorld(p);
        maskInfo->WorldToImage(p);
        total += view.SampleBk(0.0f, p[0], p[1], p[2], p[3]);
      }
  // Volume is one resampled voxel's volume times the summed samples. Example: spacing (2, 2, 2)
  // with a sum of 1000 gives 8000. Fractional samples at the mask's edge count partially.
  return static_cast<float>(static_cast<double>(sx) * sy * sz * total);
}

}  // namespace kvr
