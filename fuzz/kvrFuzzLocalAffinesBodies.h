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
#include <sstream>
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

// True when a "#scaling#" line of the text holds a value printed as zero.
inline bool PrintsAZeroScaling(const std::string& text) {
  const std::string marker = "#scaling#\n";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    std::istringstream line(text.substr(begin, text.find('\n', begin) - begin));
    std::string value;
    while (line >> value)
      if (value == "0.000000" || value == "-0.000000") return true;
  }
  return false;
}

// The text of t, read back by the same reader into a fresh object, and that
// object's text; false when the text is not read. The local-matrix reader
// reads no ROI or names, so only its part of the text counts.
inline bool ReadBack(const kvrTransformLocalAffines& t, bool matrixReader, std::string& text, std::string& again) {
  const std::string full = t.GetPrintString();
  const std::string name = WorkDir() + "/again.affs";
  if (!WriteFile(name, reinterpret_cast<const std::uint8_t*>(full.data()), full.size())) return false;
  kvrTransformLocalAffines back;
  if (!(matrixReader ? back.SetLocalMatrixFromFile(name.c_str()) : back.SetTransformFromFile(name.c_str())))
    return false;
  text = matrixReader ? t.kvrTransformMultipleAffines::GetPrintString() : full;
  again = matrixReader ? back.kvrTransformMultipleAffines::GetPrintString() : back.GetPrintString();
  return true;
}

// What a successful read must leave: finite locals, a text that the same
// reader reads back (unless a printed zero was a tiny value), and that reads
// back to itself from then on (the first
// round may move the last printed digit: the file opener rebuilds the
// global matrix from parameters printed with six decimals), and mapping only
// with maps.
inline bool LocalReadIsSound(kvrTransformLocalAffines& t, bool matrixReader) {
  if (!LocalsFinite(t)) return false;
  std::string text, again;
  // A read back may fail only where six decimals lose a value: a scaling
  // below 5e-7 prints as 0, which the opener refuses as degenerate.
  if (!ReadBack(t, matrixReader, text, again)) return PrintsAZeroScaling(t.GetPrintString());
  if (again != text) {
    kvrTransformLocalAffines round;
    const std::string name = WorkDir() + "/round.affs";
    if (!WriteFile(name, reinterpret_cast<const std::uint8_t*>(again.data()), again.size())) return true;
    if (!(matrixReader ? round.SetLocalMatrixFromFile(name.c_str()) : round.SetTransformFromFile(name.c_str())))
      return false;
    std::string text2, again2;
    if (!ReadBack(round, matrixReader, text2, again2) || again2 != text2) return false;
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
