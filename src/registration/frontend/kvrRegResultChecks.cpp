#include "kvrRegResultChecks.h"

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>

#include "kvrConsole.h"
#include "kvrImageFileUtils.h"
#include "kvrImageIO.h"
#include "kvrImageModelingLinearT.h"
#include "kvrNumberText.h"
#include "kvrMorphologyT.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrResultFileSet.h"
#include "kvrResultNames.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"
#include "kvrTransformLocalAffines.h"

namespace kvr {

int DilateRegistrationMask(kvrImageDataT<short>& mask, float millimetres, const char* which, float spacing) {
  if (!(millimetres > 0.0f) || mask.IsEmpty()) return 0;
  const float x = spacing > 0.0f ? spacing : mask.GetImageSpacing()[0];
  const float steps = kvrMorphologyT<short>::DilationRadiusFromMillimetres(millimetres, x);
  if (!(steps >= 1.0f) || !kvrMorphologyT<short>::Dilation3D(&mask, steps, 0)) return 0;
  if (glbVerboseOutput > 0) std::cout << "success: dilate the " << which << " mask image " << steps << " steps \n";
  // A radius past the int range has covered the whole mask long before.
  return steps >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(steps);
}

bool SamplingGridFits(const kvrImageDataT<short>& image, const float* sampling) {
  if (image.IsEmpty()) return true;
  float s[4];
  for (int i = 0; i < 4; ++i) s[i] = sampling[i] > 0.0f ? sampling[i] : 1.0f;  // as the metrics take it
  int size[4] = {1, 1, 1, 1};
  image.GetImageSizeUsingSpacing(s, size);
  double pixels = 1.0;
  for (int i = 0; i < 4; ++i) pixels *= size[i] > 1 ? size[i] : 1;
  return pixels <= REG_MAX_SAMPLING_GRID_FACTOR * static_cast<double>(image.GetNumberOfPixels());
}

namespace {

// The spacing of the frames of a series of more than one frame; 0 for any
// other image.
float FrameSpacing(const kvrImageDataT<short>& image) {
  if (image.IsEmpty() || image.GetDimension() < 4 || image.GetImageSize()[3] < 2) return 0.0f;
  const float frames = image.GetImageSpacing()[3];
  return std::isfinite(frames) && frames > 0.0f ? frames : 0.0f;
}

// Says which frames of a target series the transformation places outside
// the source's frames (in time, at the target's centre): the resampling gives
// them the background, as it gives points beyond the source's grid.
void WarnFramesOutsideTheSource(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source,
                                const kvrTransformBase& transform) {
  if (target.GetDimension() < 4 || source.GetDimension() < 4 || !CanMapPoints(&transform)) return;
  const kvrImageInfo* t = target.GetImageInfo();
  const kvrImageInfo* s = source.GetImageInfo();
  const int frames = t->iSize[3];
  float first = 0.0f, last = static_cast<float>(s->iSize[3] - 1);
  s->TemporalImageToWorld(first);
  s->TemporalImageToWorld(last);
  std::string times;
  int outside = 0;
  for (int k = 0; k < frames; ++k) {
    float p[4] = {(t->iSize[0] - 1) / 2.0f, (t->iSize[1] - 1) / 2.0f, (t->iSize[2] - 1) / 2.0f,
                  static_cast<float>(k)};
    t->ImageToWorld(p);
    float q[4] = {p[0], p[1], p[2], p[3]};
    transform.TransformWorldToWorld(p, q);
    float f = q[3];
    s->TemporalWorldToImage(f);
    if (source.InsideImageSafe(0, 0, 0, f)) continue;
    if (++outside <= 5) times += (times.empty() ? "" : ", ") + FormatC("%g", p[3]);
  }
  if (outside == 0) return;
  std::cerr << "warning: " << outside << " of " << frames << " frames of the target (at " << times
            << (outside > 5 ? ", ..." : "") << ") lie outside the source's frames (" << FormatC("%g", first)
            << " to " << FormatC("%g", last)
            << ", in the files' time unit): the resampled source holds min(0, source minimum) there\n";
}

}  // namespace

bool CheckSamplingGrid(const kvrImageDataT<short>& image, const float* sampling) {
  if (SamplingGridFits(image, sampling)) return true;
  // A series whose frames lie far apart in its time unit (milliseconds, say)
  // is sampled hundreds of times between two frames by a small time sampling:
  // when sampling each frame once would fit, the time axis is the cause.
  const float frames = FrameSpacing(image);
  if (frames > 0.0f) {
    const float once[4] = {sampling[0], sampling[1], sampling[2], frames};
    if (SamplingGridFits(image, once)) {
      std::cerr << "error: the time sampling " << sampling[3] << " is too fine for frames " << frames
                << " apart: its grid would hold more than " << REG_MAX_SAMPLING_GRID_FACTOR
                << " times the pixels of the image it samples; give the fourth -sub value in the image's time unit ("
                << frames << " samples each frame once)\n";
      return false;
    }
  }
  std::cerr << "error: the sampling " << sampling[0] << "x" << sampling[1] << "x" << sampling[2]
            << " mm is too fine: its grid would hold more than " << REG_MAX_SAMPLING_GRID_FACTOR
            << " times the pixels of the image it samples\n";
  return false;
}

bool CheckSubSamplingValues(const float* values, int n) {
  for (int k = 0; k < n && k < 4; ++k) {
    if (values[k] != 0.0f) continue;
    std::cerr << "error: option -sub";
    for (int j = 0; j < n && j < 4; ++j) std::cerr << " " << values[j];
    std::cerr << ": a sampling spacing of 0 has no meaning (positive values are millimetres, the fourth in the "
                 "image's time unit; negative ones count pixels)\n";
    return false;
  }
  return true;
}

const kvrImageDataT<short>& PristineTarget(const kvrRegistrationStruct& reg) {
  return reg.pImageTestCopy != nullptr && !reg.pImageTestCopy->IsEmpty() ? *reg.pImageTestCopy : reg.imageTest;
}

bool CheckSamplingGrids(const kvrRegistrationStruct& reg, const float* sampling) {
  // The limit is measured against the images as read: the working images may
  // hold an earlier level's resampling of them (its coarse grid, cut to the
  // mask), against which a finer level would seem far too fine.
  const kvrImageDataT<short>& target = PristineTarget(reg);
  if (!CheckSamplingGrid(target, sampling)) return false;
  const kvrStructMultiImage& pairs = reg.stMultiImage;
  for (int k = 0; k < pairs.iNoOfOtherMetrics && k < REG_MAX_OTHER_PAIRS; ++k) {
    const kvrImageDataT<short>& other =
        pairs.imageTestOtherCopy[k].IsEmpty() ? pairs.imageTestOther[k] : pairs.imageTestOtherCopy[k];
    if (!CheckSamplingGrid(other, sampling)) return false;
  }
  // A grid that fits may still sample a series between its frames: slow, and
  // seldom meant when the frames are stored in milliseconds.
  const float frames = FrameSpacing(target);
  if (frames > 0.0f && sampling[3] > 0.0f && sampling[3] < frames)
    std::cerr << "warning: the time sampling " << sampling[3] << " is finer than the frames, " << frames
              << " apart: the level samples between them, which is slow; give the fourth -sub value in the image's "
                 "time unit ("
              << frames << " samples each frame once)\n";
  return true;
}

bool CanMapPoints(const kvrTransformBase* transform) {
  const auto* local = dynamic_cast<const kvrTransformLocalAffines*>(transform);
  return local == nullptr || local->HasDistanceMaps();
}

bool TransformIsFinite(const kvrTransformBase& t) {
  for (int i = 0; i < t.GetNoParameters(); ++i)
    if (!std::isfinite(t.GetParameters(i))) return false;
  if (!kvr::IsAffTransform(&t)) return true;
  const kvrTransformAffine& a = static_cast<const kvrTransformAffine&>(t);
  for (int i = 0; i < 16; ++i)
    if (!std::isfinite(a.GetMatrixPointer()[i]) || !std::isfinite(a.GetInvertMatrixPointer()[i])) return false;
  return true;
}

namespace {

// The source resampled onto a slab target's grid (the slab registered by
// its middle plane): a slice of the slab whose centre the map takes farther
// from the source's plane than half the source's thickness holds nothing of
// it, whatever the source's storage (a 2-D source is sampled in its plane
// alone, wherever along its normal a point lies). Said where no slice
// holds it.
void KeepTheSlabsSlicesOnTheSourcesPlane(kvrRegistrationStruct& reg) {
  kvrImageDataT<short>& out = *reg.pImageTestCopy;
  if (!kvr::IsAffTransform(reg.pTransform) || reg.pImageRefCopy == nullptr || reg.pImageRefCopy->IsEmpty()) return;
  const float* m = static_cast<const kvrTransformAffine*>(reg.pTransform)->GetMatrixPointer();
  const kvrImageInfo source = kvrSliceGeometry::LaidFlat(*reg.pImageRefCopy->GetImageInfo());
  double x[3], y[3], n[3], o[3];
  for (int r = 0; r < 3; ++r) {
    x[r] = source.fImageToWorldMatrix[r][0];
    y[r] = source.fImageToWorldMatrix[r][1];
    o[r] = source.fImageToWorldMatrix[r][3];
  }
  n[0] = x[1] * y[2] - x[2] * y[1];
  n[1] = x[2] * y[0] - x[0] * y[2];
  n[2] = x[0] * y[1] - x[1] * y[0];
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (!(length > 0.0) || !std::isfinite(length)) return;
  const double thickness = kvr::UsableVoxelSize(source.fSpacing[2]) ? std::fabs(source.fSpacing[2]) : 1.0;
  const int* size = out.GetImageSize();
  const std::int64_t area = static_cast<std::int64_t>(size[0]) * size[1];
  int kept = 0;
  for (int k = 0; k < size[2]; ++k) {
    float w[4] = {0.5f * (size[0] - 1), 0.5f * (size[1] - 1), static_cast<float>(k), 0.0f};
    out.ImageToWorld(w);
    double along = 0.0;
    for (int r = 0; r < 3; ++r) {
      double q = m[4 * r + 3];
      for (int c = 0; c < 3; ++c) q += static_cast<double>(m[4 * r + c]) * w[c];
      along += n[r] / length * (q - o[r]);
    }
    // Half a voxel, inclusive, as the sampler takes an axis of one voxel.
    if (std::fabs(along) <= 0.5 * thickness * (1.0 + 1e-4)) {
      ++kept;
      continue;
    }
    short* v = out.GetImageData() + k * area;
    std::fill(v, v + area, static_cast<short>(0));
  }
  if (kept == 0)
    std::cerr << "warning: no slice of the target slab lies on the plane of the source slice (within half its "
              << kvr::FormatC("%.4g", thickness)
              << " mm thickness): the map takes the slab's middle plane, between two of its slices, there, and the "
                 "image written on the slab's grid holds nothing of the source\n";
}

}  // namespace

bool RegTargetCopyAsStored(kvrRegistrationStruct& reg) {
  if (!reg.bTargetAsStored || reg.pImageTestCopy == nullptr) return true;
  if (!reg.pImageTestCopy->SetGridKeepingPixels(reg.infoTargetAsStored)) {
    std::cerr << "error: the target's grid as stored cannot be given back for the result image\n";
    return false;
  }
  reg.bTargetAsStored = false;
  return true;
}

bool PrepareRegistrationResult(kvrRegistrationStruct& reg) {
  if (reg.pTransform == nullptr) {
    std::cerr << "error: no transformation to save\n";
    return false;
  }
  // A search that ran away (for instance with an absurd step length) leaves a
  // transformation that maps nothing: no result is written for it.
  if (!TransformIsFinite(*reg.pTransform)) {
    std::cerr << "error: the registration ended with a transformation that is not finite; no result saved\n";
    return false;
  }
  if (!reg.bSaveImage) return true;
  if (reg.pImageRefCopy == nullptr || reg.pImageTestCopy == nullptr) {
    std::cerr << "error: no images to resample\n";
    return false;
  }
  if (!RegTargetCopyAsStored(reg)) return false;
  // A slab target registered by its middle plane: the source resampled onto
  // the slab's grid, by the map found (the plane lies in the slab's world).
  if (!reg.imageTestSlab.IsEmpty()) {
    const kvrImageInfo* slab = reg.imageTestSlab.GetImageInfo();
    if (!reg.pImageTestCopy->NewImage(slab)) return false;
    reg.pImageTestCopy->SetImageInfo(slab);
  }
  kvrImageModelingLinearT<short, float> model;
  model.SetImage(reg.pImageRefCopy);
  WarnFramesOutsideTheSource(*reg.pImageTestCopy, *reg.pImageRefCopy, *reg.pTransform);
  if (!model.BackwardTransformImage(reg.pImageTestCopy, reg.pTransform)) {
    std::cerr << "error: resampling the source image onto the target grid failed\n";
    return false;
  }
  if (!reg.imageTestSlab.IsEmpty()) KeepTheSlabsSlicesOnTheSourcesPlane(reg);
  return true;
}

std::vector<std::string> RecordInputFiles(const kvrRegistrationStruct& reg) {
  std::vector<std::string> files;
  for (const std::string& input : reg.strInputImageFiles)
    for (const std::string& name : ImageFileNames(input)) files.push_back(name);
  return files;
}

void ProtectRecordInputs(kvrResultFileSet& files, const kvrRegistrationStruct& reg) {
  for (const std::string& name : RecordInputFiles(reg)) files.ProtectInput(name);
}

std::vector<std::string> RegistrationResultNames(const kvrRegistrationStruct& reg, const std::string& stem) {
  std::vector<std::string> names;
  if (reg.pTransform != nullptr) names = TransformSaveFileNames(*reg.pTransform, stem);
  if (reg.bSaveImage) names.push_back(stem + ".nii.gz");
  return names;
}

bool CheckRecordResultNames(const kvrRegistrationStruct& reg, const std::vector<std::string>& names) {
  return CheckResultNames(names, RecordInputFiles(reg));
}

bool SaveResultTransform(const kvrTransformBase& transform, const std::string& name) {
  if (transform.SaveTransform2Disc(name)) return true;
  std::cerr << "\n";  // the writer's line has no line end
  return false;
}

bool SaveResultImage(const kvrRegistrationStruct& reg, const std::string& stem) {
  const std::string name = stem + ".nii.gz";
  if (reg.pImageTestCopy == nullptr || !kvr::SaveImage<short>(reg.pImageTestCopy, 15, name)) {
    std::cerr << "error: save image " << name << " fail!\n";
    return false;
  }
  return true;
}

}  // namespace kvr
