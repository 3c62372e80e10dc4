#pragma once
// Body of the several/local-affines text fuzz target: the input is read by the
// local-affines reader (SetTransformFromFile) and, as local matrices, by
// SetLocalMatrixFromFile, into objects that already hold known locals and
// distance maps. A successful read leaves a count in 0..256, finite locals
// and a text that reads back to itself; the object maps points only when
// every local in use has its distance map (otherwise it would end the
// process, by design). A failed read leaves the object as it was.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kvrFuzzBodies.h"
#include "kvrFuzzTransformBodies.h"
#include "kvrImageDataT.h"
#include "kvrTransformLocalAffines.h"

namespace kvrfuzz {

// Two column regions on a small 2-D grid, shared by every run.
inline kvrImageDataT<short>* FuzzRegions() {
  static kvrImageDataT<short>* regions = [] {
    kvrImageDataT<short>* r = new kvrImageDataT<short>[2];
    const int size[2] = {6, 4};
    const float spacing[2] = {1.5f, 1.0f};
    const kvrImageInfo info;
    for (int i = 0; i < 2; ++i) {
      r[i].NewImage(2, size, spacing, &info);
      for (int y = 0; y < 4; ++y) r[i].SetPixelByGreyscale(i == 0 ? 0 : 5, y, 0, 0, 1);
    }
    return r;
  }();
  return regions;
}

// A local-affines object with two known locals (an affine and a matrix), a
// ROI and distance maps: a copy of one made once (the maps are computed once).
inline std::unique_ptr<kvrTransformLocalAffines> FuzzLocalAffines() {
  static const kvrTransformLocalAffines* prototype = [] {
    kvrTransformLocalAffines* t = new kvrTransformLocalAffines();
    SetSampleTransform(*t);
    t->SetNoOfLocalMatrix(2);
    SetSampleMatrix(*static_cast<kvrTransformMatrix*>(t->GetLocalAffines()[1]));
    t->SetNoOfLocalAffines(1);
    t->SetLocalRegions(FuzzRegions());
    t->SetDimension(2);
    const float from[2] = {-3.0f, -2.0f}, to[2] = {12.0f, 8.0f};
    t->SetWorldRoi(from, to, 2);
    t->SetNoOfLocalAffines(2);
    t->PreComputeDistance2WeightAndSetModel();
    return t;
  }();
  kvrTransformBase* copy = nullptr;
  prototype->CloneTo(copy);
  return std::unique_ptr<kvrTransformLocalAffines>(static_cast<kvrTransformLocalAffines*>(copy));
}

// What a successful read must leave: finite locals, a text that the same
// reader reads back to itself (the local-matrix reader reads no ROI or names,
// so its part of the text is compared), and mapping only with maps.
inline bool LocalReadIsSound(kvrTransformLocalAffines& t, bool matrixReader) {
  if (!LocalsFinite(t)) return false;
  const std::string text = t.GetPrintString();
  const std::string again = WorkDir() + "/again.affs";
  if (!WriteFile(again, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) return true;
  kvrTransformLocalAffines back;
  if (matrixReader) {
    if (!back.SetLocalMatrixFromFile(again.c_str())) return false;
    if (back.kvrTransformMultipleAffines::GetPrintString() != t.kvrTransformMultipleAffines::GetPrintString())
      return false;
  } else if (!back.SetTransformFromFile(again.c_str()) || back.GetPrintString() != text) {
    return false;
  }
  if (!t.HasDistanceMaps()) return t.GetNoLocalAffines() > 2;
  float p[4] = {4.0f, 2.0f, 0.0f, 0.0f}, q[4], J[16];
  t.TransformWorldToWorld(p, q);
  t.GetJacobianMatrixWorld(p, J);
  t.LocalTransformWorldToWorldByAffine(p, q);
  t.LocalTransformWorldToWorldByDisplace(p, q);
  return true;
}

inline bool FuzzLocalAffinesText(const std::uint8_t* data, std::size_t size) {
  const std::string name = WorkDir() + "/x.affs";
  if (!WriteFile(name, data, size)) return true;
  for (int reader = 0; reader < 2; ++reader) {
    std::unique_ptr<kvrTransformLocalAffines> t = FuzzLocalAffines();
    const std::string before = t->GetPrintString();
    const bool ok = reader == 0 ? t->SetTransformFromFile(name.c_str()) : t->SetLocalMatrixFromFile(name.c_str());
    if (ok ? !LocalReadIsSound(*t, reader == 1) : t->GetPrintString() != before) return false;
  }
  // The several-affines class by itself.
  kvrTransformMultipleAffines several;
  SetSampleTransform(several);
  several.SetNoOfLocalAffines(1);
  const std::string before = several.GetPrintString();
  if (several.SetTransformFromFile(name.c_str())) return LocalsFinite(several);
  return several.GetPrintString() == before;
}

}  // namespace kvrfuzz
