#pragma once
// Bodies of the fuzz targets of the free-form deformation and displacement
// field readers. Each writes the input to a file in the private directory of
// kvrFuzzBodies.h and reads it into an object that already holds a known
// deformation: a read that fails must leave the object exactly as it was; one
// that succeeds must leave a usable object (finite parameters, a dimension of
// 2 to 4, a working mapping and copy) whose text reads back the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kvrFuzzBodies.h"
#include "kvrImageIO.h"
#include "kvrTransformFFDBase.h"
#include "kvrTransformFields.h"
#include "kvrUtil.h"

namespace kvrfuzz {

// Everything a read may change in a transformation: its text and parameters.
template <class Transform>
std::string LocalSnapshot(const Transform& t) {
  std::string s = t.GetPrintString() + "|" + t.GetTransformFileName() + "|" + std::to_string(t.GetDimension());
  const int n = t.GetNoParameters();
  s += "|" + std::to_string(n);
  for (int i = 0; i < n; ++i) {
    const float v = t.GetParameters(i);
    s.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  return s;
}

template <class Transform>
bool LocalReadIsUsable(Transform& t, const std::string& backName) {
  const int dim = t.GetDimension();
  if (dim < 2 || dim > 4) return false;
  const int n = t.GetNoParameters();
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(t.GetParameters(i))) return false;
  const float points[3][4] = {{0, 0, 0, 0}, {10.5f, -3.25f, 7.0f, 0}, {-1e6f, 2e6f, 5e5f, 0}};
  for (const auto& p : points) {
    float q[4] = {p[0], p[1], p[2], p[3]};
    t.TransformWorldToWorld(p, q);
    for (float v : q)
      if (std::isnan(v)) return false;
  }
  kvrTransformBase* copy = nullptr;
  t.CloneTo(copy);
  if (copy == nullptr) return false;
  const bool sameCopy = copy->GetPrintString() == t.GetPrintString() && copy->GetNoParameters() == n;
  delete copy;
  if (!sameCopy) return false;
  // The text written reads back as the same text.
  const std::string text = t.GetPrintString();
  if (!WriteFile(backName, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return true;
  Transform back;
  if (!back.SetTransformFromFile(backName.c_str())) return false;
  return back.GetPrintString() == text;
}

// A 3-D grid with an oblique orientation and known offsets.
inline void SetSampleFFD(kvrTransformFFDBase& f) {
  f.SetDimension(3);
  kvrImageInfo info;
  info.iDimension = 3;
  info.fQb = 0.1f;
  info.fQc = -0.2f;
  info.fQd = 0.05f;
  info.fQx = -30.0f;
  info.fQy = 12.0f;
  info.fQz = 4.0f;
  info.UpdateOrientationInfo(-2);
  f.SetOrientationUsingImageInfo(&info);
  f.MallocForControlPoints(4, 7.5f, 3, 5.0f, 3, 9.0f, 1, 1.0f);
  for (int i = 0; i < f.GetNoParameters(); ++i) f.SetParameterValue(i, 0.25f * static_cast<float>(i % 11) - 1.0f);
}

template <class Transform, class Read>
bool CheckedLocalRead(Transform& t, const std::string& backName, Read read) {
  const std::string before = LocalSnapshot(t);
  if (read()) return LocalReadIsUsable(t, backName);
  return LocalSnapshot(t) == before;
}

// The grid geometry of a deformation: finite spacings and matrices.
inline bool FFDGeometryFinite(const kvrTransformFFDBase& f) {
  const kvrImageInfo* info = f.GetOrientationImageInfo();
  if (info == nullptr) return false;
  for (int r = 0; r < 4; ++r) {
    if (!std::isfinite(info->fSpacing[r])) return false;
    for (int c = 0; c < 4; ++c)
      if (!std::isfinite(info->fImageToWorldMatrix[r][c]) || !std::isfinite(info->fWorldToImageMatrix[r][c]))
        return false;
  }
  const float q[7] = {info->fQf, info->fQb, info->fQc, info->fQd, info->fQx, info->fQy, info->fQz};
  for (float v : q)
    if (!std::isfinite(v)) return false;
  return true;
}

// The free-form deformation text reader; the same bytes also go down the 4-D
// image route (named ".nii", or ".nii.gz" when they start with the gzip
// signature).
inline bool FuzzFFDText(const std::uint8_t* data, std::size_t size) {
  const std::string text = WorkDir() + "/g.FFD";
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string image = WorkDir() + (gz ? "/g.nii.gz" : "/g.nii");
  std::remove((WorkDir() + (gz ? "/g.nii" : "/g.nii.gz")).c_str());
  if (!WriteFile(text, data, size) || !WriteFile(image, data, size)) return true;
  const std::string back = WorkDir() + "/back.FFD";
  kvrTransformFFDBase a;
  SetSampleFFD(a);
  if (!CheckedLocalRead(a, back, [&] { return a.SetTransformFromFile(text.c_str()); }) || !FFDGeometryFinite(a))
    return false;
  kvrTransformFFDBase b;
  SetSampleFFD(b);
  return CheckedLocalRead(b, back, [&] { return b.SetTransformFromFile(image.c_str()); }) && FFDGeometryFinite(b);
}

// Component images beside the ".FLD" inputs: fx_*.nii.gz (3-D, 4x3x2), the
// images the saver gives the input's own name (in_*.nii.gz), a 2-D set
// (p_*.nii.gz) and an image on another grid (odd_y.nii.gz).
inline void WriteFieldImages() {
  static const bool done = [] {
    kvrImageInfo info;
    info.iDimension = 3;
    info.UpdateOrientationInfo(-2);
    const int size[4] = {4, 3, 2, 1};
    const float spacing[4] = {2.0f, 1.5f, 3.0f, 1.0f};
    kvrTransformFields f;
    f.NewTransformImages(3, size, spacing, &info);
    for (int i = 0; i < f.GetNoParameters(); ++i) f.SetParameterValue(i, 0.5f * static_cast<float>(i % 7) - 1.5f);
    f.SaveTransform2Disc(WorkDir() + "/fx");
    f.SaveTransform2Disc(WorkDir() + "/in");
    const int other[4] = {4, 3, 3, 1};
    kvrTransformFields g;
    g.NewTransformImages(3, other, spacing, &info);
    kvr::SaveImage<float>(g.GetTransformFieldImages() + 1, KVR_TYPE_FLOAT, WorkDir() + "/odd_y.nii.gz");
    kvrImageInfo flat;
    flat.iDimension = 2;
    flat.UpdateOrientationInfo(-2);
    kvrTransformFields p;
    p.NewTransformImages(2, size, spacing, &flat);
    p.SetTransformPara(0.75f);
    p.SaveTransform2Disc(WorkDir() + "/p");
    std::remove((WorkDir() + "/fx.FLD").c_str());
    std::remove((WorkDir() + "/in.FLD").c_str());
    std::remove((WorkDir() + "/p.FLD").c_str());
    return true;
  }();
  (void)done;
}

// The ".FLD" reader, with valid images beside the input.
inline bool FuzzFieldText(const std::uint8_t* data, std::size_t size) {
  WriteFieldImages();
  const std::string text = WorkDir() + "/in.FLD";
  if (!WriteFile(text, data, size)) return true;
  kvrTransformFields f;
  kvrImageInfo info;
  info.iDimension = 3;
  info.UpdateOrientationInfo(-2);
  const int size3[4] = {3, 3, 3, 1};
  const float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  f.NewTransformImages(3, size3, spacing, &info);
  f.SetTransformPara(2.5f);
  return CheckedLocalRead(f, WorkDir() + "/back.FLD", [&] { return f.SetTransformFromFile(text.c_str()); });
}

}  // namespace kvrfuzz
