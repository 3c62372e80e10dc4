#pragma once
// Bodies of the transformation-file fuzz targets: the affine text reader, the
// plain matrix reader and the factory's dispatch by extension. Each writes the
// input to a file in the private directory of kvrFuzzBodies.h, reads it into
// objects that already hold a known transformation, and checks the outcome: a
// successful read leaves finite parameters and matrices that the object can
// use at once, with the dimension of an image (1-4); a failed read leaves the
// object exactly as it was.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>
#include <vector>

#include "kvrFuzzBodies.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMatrix.h"
#include "kvrUtil.h"

namespace kvrfuzz {

// Everything a read may change, except the remembered file name.
struct TransformSnapshot {
  int dimension = 0;
  float parameters[22] = {};
  float matrix[16] = {};
  float inverse[16] = {};
  std::string text;

  explicit TransformSnapshot(const kvrTransformAffine& t) : dimension(t.GetDimension()), text(t.GetPrintString()) {
    for (int i = 0; i < 22; ++i) parameters[i] = t.kvrTransformAffine::GetParameters(i);
    std::memcpy(matrix, t.GetMatrixPointer(), sizeof(matrix));
    std::memcpy(inverse, t.GetInvertMatrixPointer(), sizeof(inverse));
  }
  bool operator==(const TransformSnapshot& o) const {
    return dimension == o.dimension && std::memcmp(parameters, o.parameters, sizeof(parameters)) == 0 &&
           std::memcmp(matrix, o.matrix, sizeof(matrix)) == 0 && std::memcmp(inverse, o.inverse, sizeof(inverse)) == 0 &&
           text == o.text;
  }
};

// A recognisable transformation that differs from every default: a rotated,
// scaled, skewed and shifted map about an off-origin centre.
inline void SetSampleTransform(kvrTransformAffine& t) {
  const float centre[4] = {3.5f, -2.0f, 1.25f, 0.0f};
  const float rotation[4] = {4.0f, -7.5f, 12.0f, 0.0f};
  const float scaling[4] = {1.1f, 0.9f, 1.05f, 1.0f};
  const float translation[4] = {-6.0f, 2.5f, 9.0f, 0.0f};
  t.SetCenter(centre);
  t.SetRotation(rotation);
  t.SetScaling(scaling);
  t.SetTranslation(translation);
  const float skew[2] = {1.5f, -0.5f};
  t.SetSkewxy(skew);
}

inline void SetSampleMatrix(kvrTransformMatrix& t) {
  const float m[16] = {1.1f,  0.05f, -0.02f, 3.5f, -0.04f, 0.95f, 0.03f, -7.25f,
                       0.01f, -0.06f, 1.02f, 12.0f, 0.0f,   0.0f,  0.0f,  1.0f};
  t.SetTransformFromMatrix(m, nullptr, 1e-7f);
}

inline bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// What a successful read must leave: finite parameters, matrix and inverse,
// and an object whose ordinary operations work.
inline bool ReadResultIsUsable(const kvrTransformAffine& t) {
  const TransformSnapshot s(t);
  if (s.dimension < 1 || s.dimension > 4) return false;
  if (!AllFinite(s.parameters, 22) || !AllFinite(s.matrix, 16) || !AllFinite(s.inverse, 16)) return false;
  float p[4] = {10.0f, -20.0f, 30.0f, 1.0f}, q[4] = {0, 0, 0, 0}, jacobian[16];
  t.TransformWorldToWorld(p, q);
  t.InverseTransformWorld(q, p);
  t.GetJacobianMatrixWorld(p, jacobian);
  kvrTransformBase* copy = nullptr;
  t.CloneTo(copy);
  if (copy == nullptr) return false;
  const bool same = copy->GetPrintString() == s.text;
  copy->Add(&t);
  copy->GetMagnitudeAsVector();
  delete copy;
  return same && t.GetDegreeOfFreedom() >= 0;
}

// What a successful read of several or local affines must leave: a count in
// 0..256 and finite global and local affines. Nothing is mapped: a
// local-affines object read from a file has no distance maps yet.
inline bool LocalsFinite(const kvrTransformMultipleAffines& t) {
  if (t.GetNoLocalAffines() < 0 || t.GetNoLocalAffines() > kvrTransformMultipleAffines::kMaxLocalAffines) return false;
  const TransformSnapshot s(t);
  if (s.dimension < 1 || s.dimension > 4) return false;
  if (!AllFinite(s.parameters, 22) || !AllFinite(s.matrix, 16) || !AllFinite(s.inverse, 16)) return false;
  for (int i = 0; i < t.GetNoLocalAffines(); ++i) {
    const kvrTransformAffine* a = t.GetLocalAffines()[i];
    if (a == nullptr || !AllFinite(a->GetMatrixPointer(), 16)) return false;
    for (int p = 0; p < 22; ++p)
      if (!std::isfinite(a->kvrTransformAffine::GetParameters(p))) return false;
  }
  return true;
}

// One read through `read`: true when its outcome is sound.
template <class Read>
bool CheckedRead(kvrTransformAffine& t, Read read) {
  const TransformSnapshot before(t);
  if (read()) return ReadResultIsUsable(t);
  return TransformSnapshot(t) == before;
}

// Affine text: read by the affine class (with the name fallback), by the
// exact-name reader and by the matrix class, which shares the reader.
inline bool FuzzAffineText(const std::uint8_t* data, std::size_t size) {
  const std::string name = WorkDir() + "/x.AFF";
  if (!WriteFile(name, data, size)) return true;
  kvrTransformAffine affine(3);
  SetSampleTransform(affine);
  if (!CheckedRead(affine, [&] { return affine.SetTransformFromFile(name.c_str()); })) return false;
  kvrTransformAffine plane(2);
  SetSampleTransform(plane);
  if (!CheckedRead(plane, [&] { return plane.SetOneAffineTransformFromFile(name.c_str()); })) return false;
  kvrTransformMatrix matrix;
  SetSampleMatrix(matrix);
  return CheckedRead(matrix, [&] { return matrix.SetTransformFromFile(name.c_str()); });
}

// Plain matrix files: the matrix class keeps the rows, the affine class
// decomposes them; both extensions and their case variants.
inline bool FuzzMatrixText(const std::uint8_t* data, std::size_t size) {
  const std::string mat = WorkDir() + "/x.mat", matrixName = WorkDir() + "/x.Matrix";
  if (!WriteFile(mat, data, size) || !WriteFile(matrixName, data, size)) return true;
  kvrTransformMatrix matrix;
  SetSampleMatrix(matrix);
  if (!CheckedRead(matrix, [&] { return matrix.SetTransformFromFile(mat.c_str()); })) return false;
  kvrTransformAffine affine(3);
  SetSampleTransform(affine);
  if (!CheckedRead(affine, [&] { return affine.SetTransformFromFile(matrixName.c_str()); })) return false;
  kvrTransformAffine direct(2);
  SetSampleTransform(direct);
  return CheckedRead(direct, [&] { return direct.SetTransformFromMatrixFile(mat.c_str()); });
}

// The factory's file dispatch. The first byte chooses the extension of the
// file written (bits 0-2, from the second table when bit 6 is set), the object
// the caller holds (bits 3-4: none, 3-D affine, matrix, 2-D affine; bit 7: a
// local-affines object instead) and whether the name asked for is the written
// one or, to use the name fallback, the same stem with the extension "AFF"
// (bit 5); the rest is the file.
inline bool FuzzTransformFile(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[2][8] = {{"AFF", "MTX", "mat", "matrix", "MAT", "Aff", "txt", "mtx"},
                                                {"affs", "AFFS", "Affs", "aFFs", "affs", "AFFS", "aff", "affs"}};
  if (size == 0) return true;
  const unsigned selector = data[0];
  const std::string stem = WorkDir() + "/f";
  for (const auto& table : kExtensions)
    for (const char* e : table) std::remove((stem + "." + e).c_str());
  const std::string written = stem + "." + kExtensions[(selector >> 6) & 1u][selector & 7u];
  if (!WriteFile(written, data + 1, size - 1)) return true;
  const std::string asked = (selector & 32u) != 0 ? stem + ".AFF" : written;

  kvrTransformBase* held = nullptr;
  if ((selector & 128u) != 0) {
    kvrTransformLocalAffines* l = new kvrTransformLocalAffines();
    SetSampleTransform(*l);
    l->SetNoOfLocalAffines(1);
    SetSampleTransform(*l->GetLocalAffines()[0]);
    held = l;
  } else {
    switch ((selector >> 3) & 3u) {
      case 1: {
        kvrTransformAffine* a = new kvrTransformAffine(3);
        SetSampleTransform(*a);
        held = a;
        break;
      }
      case 2: {
        kvrTransformMatrix* m = new kvrTransformMatrix();
        SetSampleMatrix(*m);
        held = m;
        break;
      }
      case 3: {
        kvrTransformAffine* a = new kvrTransformAffine(2);
        SetSampleTransform(*a);
        held = a;
        break;
      }
      default:
        break;
    }
  }
  kvrTransformBase* const original = held;
  const std::type_info* originalType = held != nullptr ? &typeid(*held) : nullptr;
  const bool originalSeveral = held != nullptr && held->GetTransformType() == "AFFS";
  std::vector<TransformSnapshot> before;
  if (held != nullptr) before.emplace_back(*static_cast<kvrTransformAffine*>(held));

  bool sound = true;
  if (kvr::ReadTransformFromFile(held, asked)) {
    std::string e = kvr::GetExtension(asked);
    kvr::case_upper(e);
    const bool several = e == "AFFS";
    const kvrTransformMultipleAffines* locals = dynamic_cast<const kvrTransformMultipleAffines*>(held);
    const kvrTransformAffine* affine = dynamic_cast<const kvrTransformAffine*>(held);
    if (several ? (locals == nullptr || !LocalsFinite(*locals)) : (affine == nullptr || locals != nullptr ||
                                                                    !ReadResultIsUsable(*affine))) {
      sound = false;
    } else if (original != nullptr && several == originalSeveral) {
      // A file of the held object's family keeps the caller's object.
      sound = held == original && typeid(*held) == *originalType;
    } else if (several) {
      sound = typeid(*held) == typeid(kvrTransformLocalAffines);
    } else {
      const bool matrixClass = typeid(*held) == typeid(kvrTransformMatrix);
      sound = (e == "AFF") ? typeid(*held) == typeid(kvrTransformAffine) : matrixClass;
    }
  } else {
    sound = held == original &&
            (held == nullptr || TransformSnapshot(*static_cast<kvrTransformAffine*>(held)) == before.front());
  }
  delete held;
  return sound;
}

}  // namespace kvrfuzz
