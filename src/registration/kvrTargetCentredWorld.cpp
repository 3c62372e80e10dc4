#include "kvrTargetCentredWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "kvrRegistrationStruct.h"

namespace {

// The grid and its placement: sizes, spacing and grid-to-world matrix alike.
bool SameGrid(const kvrImageInfo& a, const kvrImageInfo& b) {
  for (int i = 0; i < 4; ++i)
    if (a.iSize[i] != b.iSize[i] || !(a.fSpacing[i] == b.fSpacing[i])) return false;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(a.fImageToWorldMatrix[r][c] == b.fImageToWorldMatrix[r][c])) return false;
  return true;
}

}  // namespace

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                             kvrTransformMatrix& transform)
    : kvrTargetCentredWorld(target, source, static_cast<kvrTransformAffine&>(transform)) {}

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                             kvrTransformAffine& transform) {
  const bool matrix = typeid(transform) == typeid(kvrTransformMatrix);
  if (target.IsEmpty() || (!matrix && typeid(transform) != typeid(kvrTransformAffine)) ||
      !Start(*target.GetImageInfo(), source.IsEmpty() ? nullptr : source.GetImageInfo(), &transform, !matrix))
    return;
  Add(target);
  Add(source);
}

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrRegistrationStruct& reg) {
  kvrTransformBase* t = reg.pTransform;
  if (t == nullptr) return;
  const bool matrix = typeid(*t) == typeid(kvrTransformMatrix);
  if (!matrix && typeid(*t) != typeid(kvrTransformAffine)) return;
  // Those modes keep world-coordinate frames and transformations of their own.
  if (reg.bMultiSlice || reg.bMultiSliceFFD || reg.pTransformForwardConcatenation != nullptr ||
      reg.pTransformConcatenatedField != nullptr || reg.stLocalAffineReg.iNoOfLocalRegions > 0)
    return;
  const kvrImageDataT<short>* target =
      reg.pImageTestCopy != nullptr && !reg.pImageTestCopy->IsEmpty() ? reg.pImageTestCopy : &reg.imageTest;
  const kvrImageDataT<short>* source =
      reg.pImageRefCopy != nullptr && !reg.pImageRefCopy->IsEmpty() ? reg.pImageRefCopy : &reg.imageRef;
  // An affine keeps a rotation centre of its own: only a slice to turn
  // needs another world.
  if (target->IsEmpty() ||
      !Start(*target->GetImageInfo(), source->GetImageInfo(), static_cast<kvrTransformAffine*>(t), !matrix))
    return;
  m_pRecord = &reg;
  for (kvrImageDataT<short>* image : RecordImages(reg)) Add(*image);
}

kvrTargetCentredWorld::~kvrTargetCentredWorld() { Restore(); }

bool kvrTargetCentredWorld::ComputeOffset(const kvrImageInfo& target, float* offset) {
  for (int r = 0; r < 3; ++r) {
    double p = target.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c) p += static_cast<double>(target.fImageToWorldMatrix[r][c]) * (target.iSize[c] - 1) * 0.5;
    if (!std::isfinite(p) || std::fabs(p) > 1e30) return false;
    offset[r] = static_cast<float>(-p);
  }
  return true;
}

void kvrTargetCentredWorld::MoveMatrix(const float* m, const float* offset, float* out) {
  // T(o) M T(-o): the linear part is kept, the translation becomes
  // t + o - A o.
  double t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = static_cast<double>(m[4 * r + 3]) + offset[r];
    for (int c = 0; c < 3; ++c) t[r] -= static_cast<double>(m[4 * r + c]) * offset[c];
  }
  if (out != m) std::memcpy(out, m, 16 * sizeof(float));
  for (int r = 0; r < 3; ++r) out[4 * r + 3] = static_cast<float>(t[r]);
}

bool kvrTargetCentredWorld::IsSingleSlice(const kvrImageInfo& info) {
  return (info.iDimension == 2 || (info.iDimension == 3 && info.iSize[2] == 1)) && info.iSize[3] <= 1;
}

bool kvrTargetCentredWorld::LiesOnItsSide(const kvrImageInfo& info) {
  const int* n = info.iSize;
  return info.iDimension == 3 && n[3] <= 1 && n[2] > 1 && ((n[0] == 1 && n[1] > 1) || (n[1] == 1 && n[0] > 1));
}

kvrImageInfo kvrTargetCentredWorld::LaidFlat(const kvrImageInfo& info) {
  kvrImageInfo laid = info;
  if (!LiesOnItsSide(info)) return laid;
  // The axes in their order with the single voxel's last: x y z of the laid
  // grid are y z x (single voxel along x) or x z y (along y) of the file's.
  // Voxel (i, j, 0) of the laid grid is the pixel at i + n0 j, as (0, i, j)
  // or (i, 0, j) is in the file's: the pixels keep their order.
  const int order[3] = {info.iSize[0] == 1 ? 1 : 0, 2, info.iSize[0] == 1 ? 0 : 1};
  for (int c = 0; c < 3; ++c) {
    laid.iSize[c] = info.iSize[order[c]];
    laid.fSpacing[c] = info.fSpacing[order[c]];
    for (int r = 0; r < 4; ++r) laid.fImageToWorldMatrix[r][c] = info.fImageToWorldMatrix[r][order[c]];
  }
  laid.UpdateOrientationInfo(3);
  return laid;
}

bool kvrTargetCentredWorld::ComputeTurn(const kvrImageInfo& target, double (*turn)[3]) {
  if (!IsSingleSlice(target)) return false;
  double x[3], y[3];
  for (int r = 0; r < 3; ++r) {
    x[r] = target.fImageToWorldMatrix[r][0];
    y[r] = target.fImageToWorldMatrix[r][1];
  }
  const auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  const double lx = std::sqrt(dot(x, x)), ly = std::sqrt(dot(y, y));
  if (!(lx > 0.0) || !(ly > 0.0) || !std::isfinite(lx) || !std::isfinite(ly)) return false;
  double e1[3], e2[3], e3[3];
  for (int r = 0; r < 3; ++r) e1[r] = x[r] / lx;
  const double along = dot(y, e1);
  for (int r = 0; r < 3; ++r) e2[r] = y[r] - along * e1[r];
  const double l2 = std::sqrt(dot(e2, e2));
  // x and y (nearly) parallel: no plane.
  if (!(l2 > 1e-6 * ly)) return false;
  for (int r = 0; r < 3; ++r) e2[r] /= l2;
  e3[0] = e1[1] * e2[2] - e1[2] * e2[1];
  e3[1] = e1[2] * e2[0] - e1[0] * e2[2];
  e3[2] = e1[0] * e2[1] - e1[1] * e2[0];
  bool identity = true;
  for (int c = 0; c < 3; ++c) {
    turn[0][c] = e1[c];
    turn[1][c] = e2[c];
    turn[2][c] = e3[c];
    for (int r = 0; r < 3; ++r) identity = identity && turn[r][c] == (r == c ? 1.0 : 0.0);
  }
  return !identity;
}

void kvrTargetCentredWorld::TurnMatrix(const float* m, bool forward, double* out) const {
  const double(&R)[3][3] = m_dTurn;
  double A[3][3], t[3], o[3];
  for (int r = 0; r < 3; ++r) {
    o[r] = m_fOffset[r];
    t[r] = m[4 * r + 3];
    for (int c = 0; c < 3; ++c) A[r][c] = m[4 * r + c];
  }
  // Forward: A' = R A R^T, t' = R (t + o - A o). Back: A = R^T A' R,
  // t = R^T t' - o + A o.
  double B[3][3], u[3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
          s += forward ? R[r][k] * A[k][l] * R[c][l] : R[k][r] * A[k][l] * R[l][c];
      B[r][c] = s;
    }
  if (forward) {
    double v[3];
    for (int r = 0; r < 3; ++r) {
      v[r] = t[r] + o[r];
      for (int c = 0; c < 3; ++c) v[r] -= A[r][c] * o[c];
    }
    for (int r = 0; r < 3; ++r) u[r] = R[r][0] * v[0] + R[r][1] * v[1] + R[r][2] * v[2];
  } else {
    for (int r = 0; r < 3; ++r) {
      u[r] = R[0][r] * t[0] + R[1][r] * t[1] + R[2][r] * t[2] - o[r];
      for (int c = 0; c < 3; ++c) u[r] += B[r][c] * o[c];
    }
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[4 * r + c] = B[r][c];
    out[4 * r + 3] = u[r];
  }
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
}

namespace {

// In the turned worlds, what lies in the target's plane z = 0 within these:
// directions within kPlaneTolerance of it, positions within half a slice
// thickness.
constexpr double kPlaneTolerance = 1e-4;

// The angles of an affine that turn the plane z = 0 (the rotations about x
// and y, the skews with z), 0 for a map of the plane onto a parallel one;
// the z scaling (parameter 10) is 1 there, the z translation (2) says which.
constexpr int kOffPlaneParameters[] = {4, 5, 18, 19, 20, 21};
constexpr double kDegreesPerRadian = 57.295779513082320876798;

}  // namespace

void kvrTargetCentredWorld::TurnGrid(const kvrImageInfo& info, bool forward, double* out) const {
  // The grid-to-world matrix maps into the world: it is turned on that side
  // only, G m (or G^-1 m).
  const double(&R)[3][3] = m_dTurn;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      if (forward) {
        for (int k = 0; k < 3; ++k)
          s += R[r][k] * (info.fImageToWorldMatrix[k][c] + (c == 3 ? static_cast<double>(m_fOffset[k]) : 0.0));
      } else {
        for (int k = 0; k < 3; ++k) s += R[k][r] * info.fImageToWorldMatrix[k][c];
        if (c == 3) s -= m_fOffset[r];
      }
      out[4 * r + c] = s;
    }
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
}

bool kvrTargetCentredWorld::PutOnThePlane(const kvrImageInfo& info, double* grid, double* at) {
  if (!IsSingleSlice(info)) return false;
  double length[3];
  for (int c = 0; c < 3; ++c)
    length[c] = std::sqrt(grid[c] * grid[c] + grid[4 + c] * grid[4 + c] + grid[8 + c] * grid[8 + c]);
  if (!(std::fabs(grid[8]) <= kPlaneTolerance * length[0] && std::fabs(grid[9]) <= kPlaneTolerance * length[1]))
    return false;
  // Parallel to the target's plane: put on it where it crosses it within
  // half its slice thickness, its normal (the grid's z axis) along z where it
  // is so within the tolerance. A point of the plane then lies on its slice
  // to the last bit, and a step along the plane never leaves it.
  grid[8] = grid[9] = 0.0;
  const double thickness = std::fabs(static_cast<double>(info.fSpacing[2]));
  if (std::fabs(grid[11]) <= 0.5 * (thickness > 0.0 ? thickness : 1.0)) grid[11] = 0.0;
  if (std::fabs(grid[2]) <= kPlaneTolerance * length[2] && std::fabs(grid[6]) <= kPlaneTolerance * length[2])
    grid[2] = grid[6] = 0.0;
  *at = grid[11];
  return true;
}

void kvrTargetCentredWorld::PutStartOnThePlane(kvrTransformAffine* transform, double* moved, double plane) const {
  if (!(std::fabs(moved[8]) <= kPlaneTolerance && std::fabs(moved[9]) <= kPlaneTolerance)) return;
  if (typeid(*transform) == typeid(kvrTransformMatrix)) {
    // The z row of the matrix: the target's plane maps onto the source's.
    moved[8] = moved[9] = 0.0;
    moved[11] = plane;
    return;
  }
  // An affine's matrix is made from its parameters: those off the plane by
  // rounding alone are put on it, and the z translation takes the plane
  // onto the source's.
  bool onPlane = true;
  for (int index : kOffPlaneParameters) {
    const float v = transform->kvrTransformAffine::GetParameters(index);
    if (v != 0.0f && !(std::fabs(v) <= kPlaneTolerance * kDegreesPerRadian)) onPlane = false;
  }
  const float scale = transform->kvrTransformAffine::GetParameters(10);
  if (!(std::fabs(scale - 1.0f) <= kPlaneTolerance)) onPlane = false;
  if (!onPlane) return;
  for (int index : kOffPlaneParameters) transform->kvrTransformAffine::SetParameterValueWithoutUpdate(index, 0.0f);
  transform->kvrTransformAffine::SetParameterValueWithoutUpdate(10, 1.0f);
  transform->kvrTransformAffine::SetParameterValueWithoutUpdate(2, static_cast<float>(plane));
  transform->UpdateAffineParameterAndMatrix();
}

bool kvrTargetCentredWorld::Start(const kvrImageInfo& fileTarget, const kvrImageInfo* fileSource,
                                  kvrTransformAffine* transform, bool turnOnly) {
  // A single-slice target: every slice of the run lying on its side is laid
  // flat, the target and the source included.
  m_bLayFlat = IsSingleSlice(fileTarget) || LiesOnItsSide(fileTarget);
  const bool onItsSide =
      m_bLayFlat && (LiesOnItsSide(fileTarget) || (fileSource != nullptr && LiesOnItsSide(*fileSource)));
  const kvrImageInfo target = m_bLayFlat ? LaidFlat(fileTarget) : fileTarget;
  const kvrImageInfo laidSource = fileSource != nullptr && m_bLayFlat ? LaidFlat(*fileSource) : kvrImageInfo();
  const kvrImageInfo* source = fileSource == nullptr ? nullptr : (m_bLayFlat ? &laidSource : fileSource);
  float offset[3];
  if (transform == nullptr || !ComputeOffset(target, offset)) return false;
  m_bTurned = ComputeTurn(target, m_dTurn);
  if (turnOnly && !m_bTurned) {
    // An affine keeps its rotation centre: slices already in a world plane
    // z = constant are only laid flat, the world and the transformation left
    // as they are.
    if (!onItsSide) return false;
    m_bLayoutOnly = true;
    m_pTransform = transform;
    m_bActive = true;
    return true;
  }
  kvrTransformBase* start = nullptr;
  transform->CloneTo(start);
  m_pStart.reset(start);
  std::memcpy(m_fOffset, offset, sizeof(m_fOffset));
  const float* c = transform->GetCenter();
  bool ok = false;
  if (!m_bTurned) {
    float moved[16];
    MoveMatrix(transform->GetMatrixPointer(), offset, moved);
    const float centre[4] = {c[0] + offset[0], c[1] + offset[1], c[2] + offset[2], c[3]};
    ok = transform->SetTransformFromMatrix(moved, centre, 1e-7f);
  } else {
    // Where a single-slice source parallel to the target's plane lies in the
    // turned worlds: a start that takes the plane to a parallel one is put
    // onto the source's (the centre alignments of slices leave it off by
    // rounding, or by what they align in the world's x and y alone).
    double grid[16], plane = 0.0;
    bool onPlane = false;
    if (source != nullptr) {
      TurnGrid(*source, true, grid);
      onPlane = PutOnThePlane(*source, grid, &plane);
    }
    double moved[16];
    TurnMatrix(transform->GetMatrixPointer(), true, moved);
    const bool matrix = typeid(*transform) == typeid(kvrTransformMatrix);
    if (matrix && onPlane) PutStartOnThePlane(transform, moved, plane);
    float m[16], centre[4] = {0.0f, 0.0f, 0.0f, c[3]};
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(moved[i]);
    for (int r = 0; r < 3; ++r) {
      double p = 0.0;
      for (int k = 0; k < 3; ++k) p += m_dTurn[r][k] * (static_cast<double>(c[k]) + offset[k]);
      centre[r] = static_cast<float>(p);
    }
    const int dimension = transform->GetDimension();
    ok = transform->SetTransformFromMatrix(m, centre, 1e-7f);
    if (ok && !matrix) {
      transform->SetDimension(dimension);
      if (onPlane) PutStartOnThePlane(transform, moved, plane);
    }
  }
  if (!ok) {
    kvrTransformBase* back = transform;
    m_pStart->CloneTo(back);
    m_pStart.reset();
    m_bTurned = false;
    return false;
  }
  std::memcpy(m_fMovedStart, transform->GetMatrixPointer(), sizeof(m_fMovedStart));
  m_pTransform = transform;
  m_bActive = true;
  return true;
}

bool kvrTargetCentredWorld::Add(kvrImageDataT<short>& image) {
  if (!m_bActive || image.IsEmpty()) return false;
  for (const MovedImage& m : m_Moved)
    if (m.image == &image) return true;
  MovedImage m{&image, *image.GetImageInfo(), kvrImageInfo()};
  MoveImage(&image, true);
  m.moved = *image.GetImageInfo();
  m_Moved.push_back(m);
  return true;
}

void kvrTargetCentredWorld::MoveImage(kvrImageDataT<short>* image, bool forward) const {
  kvrImageInfo info = forward && m_bLayFlat ? LaidFlat(*image->GetImageInfo()) : *image->GetImageInfo();
  if (!m_bTurned) {
    for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] += forward ? m_fOffset[r] : -m_fOffset[r];
  } else {
    double grid[16], plane = 0.0;
    TurnGrid(info, forward, grid);
    if (forward) PutOnThePlane(info, grid, &plane);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = static_cast<float>(grid[4 * r + c]);
  }
  info.UpdateOrientationInfo(3);
  SetGrid(image, info);
}

void kvrTargetCentredWorld::SetGrid(kvrImageDataT<short>* image, const kvrImageInfo& info) {
  const int* n = image->GetImageSize();
  if (n[0] == info.iSize[0] && n[1] == info.iSize[1] && n[2] == info.iSize[2])
    image->SetImageInfo(&info);
  else
    image->SetGridKeepingPixels(info);
}

void kvrTargetCentredWorld::RestoreImage(kvrImageDataT<short>* image) {
  if (image == nullptr || image->IsEmpty()) return;
  for (const MovedImage& m : m_Moved) {
    if (m.image != image) continue;
    if (!SameGrid(*image->GetImageInfo(), m.moved)) break;
    // The geometry as it was, to the last bit (a slice laid flat back on
    // its side).
    kvrImageInfo info = *image->GetImageInfo();
    info.CopyOrientationInfoFrom(&m.original);
    info.iOrientationMethod = m.original.iOrientationMethod;
    for (int a = 0; a < 3; ++a) {
      info.iSize[a] = m.original.iSize[a];
      info.fSpacing[a] = m.original.fSpacing[a];
    }
    SetGrid(image, info);
    return;
  }
  // Made or rebuilt on another grid in the moved world.
  MoveImage(image, false);
}

kvrTransformAffine* kvrTargetCentredWorld::Transform() const {
  if (m_pRecord == nullptr) return m_pTransform;
  kvrTransformBase* t = m_pRecord->pTransform;
  if (t == nullptr || m_pStart == nullptr || typeid(*t) != typeid(*m_pStart)) return nullptr;
  return static_cast<kvrTransformAffine*>(t);
}

bool kvrTargetCentredWorld::Restore() {
  if (!m_bActive) return true;
  m_bActive = false;
  if (m_pRecord != nullptr) {
    // The images the record holds now: one made during the run from a moved
    // image is moved back too, one it released is not looked at.
    for (kvrImageDataT<short>* image : RecordImages(*m_pRecord)) RestoreImage(image);
  } else {
    for (const MovedImage& m : m_Moved) RestoreImage(m.image);
  }
  m_Moved.clear();
  kvrTransformAffine* t = Transform();
  if (t == nullptr || m_bLayoutOnly) return true;
  if (std::memcmp(t->GetMatrixPointer(), m_fMovedStart, sizeof(m_fMovedStart)) == 0) {
    kvrTransformBase* back = t;
    m_pStart->CloneTo(back);
    return true;
  }
  const float* centre = static_cast<const kvrTransformAffine*>(m_pStart.get())->GetCenter();
  if (!m_bTurned) {
    const float back[3] = {-m_fOffset[0], -m_fOffset[1], -m_fOffset[2]};
    float world[16];
    MoveMatrix(t->GetMatrixPointer(), back, world);
    return t->SetTransformFromMatrix(world, centre, 1e-7f);
  }
  double world[16];
  TurnMatrix(t->GetMatrixPointer(), false, world);
  float m[16];
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(world[i]);
  // A slice that does not lie in a world plane z = constant is moved out of
  // the world's x-y plane: an affine of dimension 2 (x-y motion alone, as its
  // files hold it) could not hold the map, which is given back 3-D.
  return t->SetTransformFromMatrix(m, centre, 1e-7f);
}

std::vector<kvrImageDataT<short>*> kvrTargetCentredWorld::RecordImages(kvrRegistrationStruct& reg) {
  std::vector<kvrImageDataT<short>*> images;
  auto add = [&images](kvrImageDataT<short>* image) {
    if (image != nullptr && !image->IsEmpty() && std::find(images.begin(), images.end(), image) == images.end())
      images.push_back(image);
  };
  for (kvrImageDataT<short>* image :
       {&reg.imageTest, &reg.imageTestMask, &reg.imageRef, &reg.imageRefMask, &reg.imageMaskForRefVolume,
        &reg.imageMaskForTestVolume, reg.pImageTestCopy, reg.pImageTestMaskCopy, reg.pImageRefCopy,
        reg.pImageRefWork, reg.pImageRefMaskCopy, reg.pImageMaskForRefVolumeCopy, reg.pImageTestMaskDilatedCopy})
    add(image);
  kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < kvr::REG_MAX_OTHER_PAIRS; ++k)
    for (kvrImageDataT<short>* image :
         {&mi.imageTestOther[k], &mi.imageRefOther[k], &mi.imageTestMaskOther[k], &mi.imageRefMaskOther[k],
          &mi.imageTestOtherCopy[k], &mi.imageRefOtherCopy[k], &mi.imageTestMaskOtherCopy[k],
          &mi.imageRefMaskOtherCopy[k]})
      add(image);
  return images;
}
