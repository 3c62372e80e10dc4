#include "kvrTargetCentredWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <typeinfo>

#include "kvrImageFileUtils.h"
#include "kvrNumberText.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"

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
  StartPair(target, source, transform, kvrImagePairRelation(target, source));
}

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                             kvrTransformMatrix& transform, const kvrImagePairRelation& relation) {
  StartPair(target, source, transform, relation);
}

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                             kvrTransformAffine& transform, const kvrImagePairRelation& relation) {
  StartPair(target, source, transform, relation);
}

void kvrTargetCentredWorld::StartPair(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                      kvrTransformAffine& transform, const kvrImagePairRelation& given) {
  const bool matrix = typeid(transform) == typeid(kvrTransformMatrix);
  // Undecided: decided on the images as given (not moved yet).
  const kvrImagePairRelation relation = given.IsDecided() || source.IsEmpty() ? given
                                                                              : kvrImagePairRelation(target, source);
  // A colour picture or a profile beside an image it cannot be compared
  // with: not active, after the line that says why.
  if (target.IsEmpty() || !relation.KindsMeet() || (!matrix && typeid(transform) != typeid(kvrTransformAffine)) ||
      !Start(*target.GetImageInfo(), source.IsEmpty() ? nullptr : source.GetImageInfo(), &transform, !matrix,
             relation))
    return;
  m_pTarget = &target;
  m_pSource = source.IsEmpty() ? nullptr : &source;
  Add(target);
  Add(source, true);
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
  // The relation the front ends decided on the images as read (they take a
  // slice beside a 2-D image as 2-D, and lay slices flat, afterwards); a
  // record no front end prepared holds its images as read.
  const kvrImagePairRelation relation = reg.pairRelation.IsDecided() || source->IsEmpty()
                                            ? reg.pairRelation
                                            : kvrImagePairRelation(*target, *source);
  // An affine keeps a rotation centre of its own: only a slice to turn
  // needs another world.
  if (target->IsEmpty() ||
      !Start(*target->GetImageInfo(), source->GetImageInfo(), static_cast<kvrTransformAffine*>(t), !matrix, relation))
    return;
  m_pRecord = &reg;
  m_bFromRecord = true;
  // A start read from a file is the map it is; one that mirrors the picture
  // against the slice's pixel order (the world's identity beside a slice
  // stored along -x) may not be what was meant: said, and kept.
  const float* m = m_fMovedStart;
  if (m_bPixelOrder && !m_bStartFromPixelOrder && !m_bLayoutOnly &&
      static_cast<double>(m[0]) * m[5] - static_cast<double>(m[1]) * m[4] < 0.0)
    std::cerr << "warning: the start read from " << (reg.strPreTransformFile.empty() ? "a file" : reg.strPreTransformFile)
              << " mirrors the picture against the slice's pixel order (as the world's identity does beside a slice "
                 "stored along -x); it is taken as the map it is, and no search undoes a mirror: -pre 1 starts from "
                 "the pixel order\n";
  // A start read from a file and changed to put it on the source's plane
  // (it tilted the target's plane out of it, or took it along the normal):
  // said, with how far that moved it.
  const int given = reg.iPreType >= 0 && reg.iPreType < 100 ? reg.iPreType % 10 : -1;
  if (m_StartPut.put && given == 0 && !m_bLayoutOnly) {
    const std::string degrees = kvr::FormatC("%.3g", m_StartPut.degrees);
    // A tilt within the tolerance of a plane is no tilt said (a step along
    // the normal alone, as a 2-D result whose z was dropped makes).
    const std::string tilt = m_StartPut.degrees * 1.7453292519943295e-2 <= m_Tolerance.angle
                                 ? std::string()
                                 : "it tilts it by " + degrees + (degrees == "1" ? " degree, " : " degrees, ");
    std::cerr << "warning: the start read from "
              << (reg.strPreTransformFile.empty() ? "a file" : reg.strPreTransformFile)
              << " does not take the plane of the target slice onto that of the source (" << tilt
              << "the target's corners and centre up to " << kvr::FormatC("%.3g", m_StartPut.off)
              << " mm off the source's plane, so the source would be sampled on little of the target): it is put "
                 "on the source's plane, which moves the target's corners and centre by up to "
              << kvr::FormatC("%.3g", m_StartPut.moved)
              << " mm; a start that keeps the plane (an earlier result of the two) is taken as it is\n";
  }
  for (const auto& image : RecordImages(reg)) Add(*image.first, image.second == kSourceSide);
  // A centre alignment made in the world aligns what it can there (the
  // world's x and y alone for a 2-D start); the centres of two slices lie on
  // the plane of the frames.
  const int units = reg.iPreType >= 0 && reg.iPreType < 100 ? reg.iPreType % 10 : 0;
  bool preMoved = false;
  for (int a = 0; a < 4; ++a)
    preMoved = preMoved || reg.fPreTranslation[a] != 0.0f || reg.fPreRotation[a] != 0.0f ||
               (reg.fPreScaling[a] != 0.0f && reg.fPreScaling[a] != 1.0f);
  if (m_bTurned && m_bSourceFrame && !m_bLayoutOnly && (units == 2 || units == 3) && !preMoved &&
      !reg.imageTest.IsEmpty() && !reg.imageRef.IsEmpty())
    AlignCentresInTheFrames(reg.imageTest, reg.imageRef, static_cast<kvrTransformAffine*>(t), units);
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

bool kvrTargetCentredWorld::IsSingleSlice(const kvrImageInfo& info) { return kvrSliceGeometry::IsSingleSlice(info); }

bool kvrTargetCentredWorld::LiesOnItsSide(const kvrImageInfo& info) { return kvrSliceGeometry::LiesOnItsSide(info); }

kvrImageInfo kvrTargetCentredWorld::LaidFlat(const kvrImageInfo& info) { return kvrSliceGeometry::LaidFlat(info); }

bool kvrTargetCentredWorld::ComputeTurn(const kvrImageInfo& target, double (*turn)[3]) {
  return IsSingleSlice(target) && TurnOfFirstAxes(target, turn);
}

bool kvrTargetCentredWorld::TurnOfFirstAxes(const kvrImageInfo& target, double (*turn)[3]) {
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
  const Frame& T = m_Frames[kTargetSide];
  const Frame& S = m_Frames[kSourceSide];
  double A[3][3], t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = m[4 * r + 3];
    for (int c = 0; c < 3; ++c) A[r][c] = m[4 * r + c];
  }
  // Forward: M' = G_s M G_t^-1, A' = Rs A Rt^T, t' = Rs (t - A Rt^T gt) + gs.
  // Back: M = G_s^-1 M' G_t, A = Rs^T A' Rt, t = Rs^T (A' gt + t' - gs).
  double B[3][3], u[3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
          sum += forward ? S.R[r][k] * A[k][l] * T.R[c][l] : S.R[k][r] * A[k][l] * T.R[l][c];
      B[r][c] = sum;
    }
  if (forward) {
    double w[3], v[3];
    for (int r = 0; r < 3; ++r) w[r] = -(T.R[0][r] * T.g[0] + T.R[1][r] * T.g[1] + T.R[2][r] * T.g[2]);
    for (int r = 0; r < 3; ++r) v[r] = t[r] + A[r][0] * w[0] + A[r][1] * w[1] + A[r][2] * w[2];
    for (int r = 0; r < 3; ++r) u[r] = S.R[r][0] * v[0] + S.R[r][1] * v[1] + S.R[r][2] * v[2] + S.g[r];
  } else {
    double v[3];
    for (int r = 0; r < 3; ++r) v[r] = A[r][0] * T.g[0] + A[r][1] * T.g[1] + A[r][2] * T.g[2] + t[r] - S.g[r];
    for (int r = 0; r < 3; ++r) u[r] = S.R[0][r] * v[0] + S.R[1][r] * v[1] + S.R[2][r] * v[2];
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

void kvrTargetCentredWorld::TurnGrid(const kvrImageInfo& info, int side, bool forward, double* out) const {
  // The grid-to-world matrix maps into the world: it is turned on that side
  // only, G m (or G^-1 m).
  const Frame& F = m_Frames[side];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0.0;
      if (forward) {
        for (int k = 0; k < 3; ++k) s += F.R[r][k] * info.fImageToWorldMatrix[k][c];
        if (c == 3) s += F.g[r];
      } else {
        for (int k = 0; k < 3; ++k)
          s += F.R[k][r] * (info.fImageToWorldMatrix[k][c] - (c == 3 ? F.g[k] : 0.0));
      }
      out[4 * r + c] = s;
    }
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
}

bool kvrTargetCentredWorld::PutOnThePlane(const kvrImageInfo& info, const PlaneTolerance& tolerance, double* grid,
                                          double* at) {
  if (!IsSingleSlice(info)) return false;
  double length[3];
  for (int c = 0; c < 3; ++c)
    length[c] = std::sqrt(grid[c] * grid[c] + grid[4 + c] * grid[4 + c] + grid[8 + c] * grid[8 + c]);
  const double angle = std::min(tolerance.angle, TolerancesOf(info, nullptr).angle);
  if (!(std::fabs(grid[8]) <= angle * length[0] && std::fabs(grid[9]) <= angle * length[1])) return false;
  // Parallel to the target's plane: put on it where it crosses it within
  // half its slice thickness, its normal (the grid's z axis) along z where it
  // is so within the tolerance. A point of the plane then lies on its slice
  // to the last bit, and a step along the plane never leaves it.
  grid[8] = grid[9] = 0.0;
  const double thickness = UsableThickness(info.fSpacing[2]) ? std::fabs(static_cast<double>(info.fSpacing[2])) : 1.0;
  if (std::fabs(grid[11]) <= 0.5 * thickness) grid[11] = 0.0;
  if (std::fabs(grid[2]) <= angle * length[2] && std::fabs(grid[6]) <= angle * length[2]) grid[2] = grid[6] = 0.0;
  *at = grid[11];
  return true;
}

void kvrTargetCentredWorld::PutStartOnThePlane(kvrTransformAffine* transform, double* moved, double plane) const {
  const double angle = m_Tolerance.angle;
  if (!(std::fabs(moved[8]) <= angle && std::fabs(moved[9]) <= angle)) return;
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
    if (v != 0.0f && !(std::fabs(v) <= angle * kDegreesPerRadian)) onPlane = false;
  }
  const float scale = transform->kvrTransformAffine::GetParameters(10);
  if (!(std::fabs(scale - 1.0f) <= kPlaneTolerance)) onPlane = false;
  if (!onPlane) {
    // Parameters that do not hold the map along the plane as such (a start
    // that turns the plane's normal over between the frames is a turn of 180
    // degrees about an axis in the plane, a map between slices of different
    // thickness a z scaling): the matrix's z row is put on the plane, the
    // parameters taken from it.
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(moved[i]);
    m[8] = m[9] = 0.0f;
    m[11] = static_cast<float>(plane);
    const float* c = transform->GetCenter();
    const float centre[4] = {c[0], c[1], c[2], c[3]};
    const int dimension = transform->GetDimension();
    float before[16];
    std::memcpy(before, transform->GetMatrixPointer(), sizeof(before));
    if (!transform->SetTransformFromMatrix(m, centre, 1e-7f)) transform->SetTransformFromMatrix(before, centre, 1e-7f);
    transform->SetDimension(dimension);
    return;
  }
  for (int index : kOffPlaneParameters) transform->kvrTransformAffine::SetParameterValueWithoutUpdate(index, 0.0f);
  transform->kvrTransformAffine::SetParameterValueWithoutUpdate(10, 1.0f);
  transform->kvrTransformAffine::SetParameterValueWithoutUpdate(2, static_cast<float>(plane));
  transform->UpdateAffineParameterAndMatrix();
}

namespace {

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// The rotation by `angle` (radians) about the unit `axis` (Rodrigues).
void AxisRotation(const double* axis, double angle, double (*R)[3]) {
  const double s = std::sin(angle), c = std::cos(angle);
  const double K[3][3] = {{0, -axis[2], axis[1]}, {axis[2], 0, -axis[0]}, {-axis[1], axis[0], 0}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      double kk = 0.0;
      for (int j = 0; j < 3; ++j) kk += K[r][j] * K[j][k];
      R[r][k] = (r == k ? 1.0 : 0.0) + s * K[r][k] + (1.0 - c) * kk;
    }
}

// The slice thickness of a single slice, 1 where the file gives none (or
// one that is no voxel size the readers take).
double Thickness(const kvrImageInfo& info) {
  return kvrTargetCentredWorld::UsableThickness(info.fSpacing[2]) ? std::fabs(static_cast<double>(info.fSpacing[2]))
                                                                  : 1.0;
}

// The largest distance (mm) of a pixel of the single slice `info` (laid
// flat) from its centre: half the diagonal of its grid.
double HalfDiagonal(const kvrImageInfo& info) {
  double sum = 0.0;
  for (int c = 0; c < 2; ++c) {
    double length = 0.0;
    for (int r = 0; r < 3; ++r) length += static_cast<double>(info.fImageToWorldMatrix[r][c]) * info.fImageToWorldMatrix[r][c];
    const double extent = std::sqrt(length) * (std::max(info.iSize[c], 1) - 1);
    if (std::isfinite(extent)) sum += extent * extent;
  }
  return 0.5 * std::sqrt(sum);
}

}  // namespace

kvrTargetCentredWorld::PlaneTolerance kvrTargetCentredWorld::TolerancesOf(const kvrImageInfo& a,
                                                                          const kvrImageInfo* b) {
  PlaneTolerance tolerance;
  const PlaneTolerance sampled = SampledWithin(a, b);
  tolerance.position = std::min(tolerance.position, sampled.position);
  tolerance.angle = std::min(tolerance.angle, sampled.angle);
  return tolerance;
}

kvrTargetCentredWorld::PlaneTolerance kvrTargetCentredWorld::SampledWithin(const kvrImageInfo& a,
                                                                           const kvrImageInfo* b) {
  PlaneTolerance tolerance;
  const kvrImageInfo laidA = LaidFlat(a);
  double thinner = Thickness(laidA), widest = HalfDiagonal(laidA);
  if (b != nullptr) {
    const kvrImageInfo laidB = LaidFlat(*b);
    thinner = std::min(thinner, Thickness(laidB));
    widest = std::max(widest, HalfDiagonal(laidB));
  }
  tolerance.position = 0.25 * thinner;
  tolerance.angle = widest > 0.0 ? 0.25 * thinner / widest : tolerance.angle;
  return tolerance;
}

bool kvrTargetCentredWorld::SourceFrame(const kvrImageInfo& target, const Frame& T, const kvrImageInfo& source,
                                        bool pixelOrder, Frame* S, SlicePlanes* planes) {
  *S = T;
  SlicePlanes found;
  found.thickness = std::max(Thickness(target), Thickness(source));
  // The source's axes and its voxel 0 in the target's frame.
  double x[3], y[3], p[3];
  for (int r = 0; r < 3; ++r) {
    x[r] = y[r] = 0.0;
    p[r] = T.g[r];
    for (int k = 0; k < 3; ++k) {
      x[r] += T.R[r][k] * source.fImageToWorldMatrix[k][0];
      y[r] += T.R[r][k] * source.fImageToWorldMatrix[k][1];
      p[r] += T.R[r][k] * source.fImageToWorldMatrix[k][3];
    }
  }
  double n[3];
  Cross(x, y, n);
  const double length = std::sqrt(Dot(n, n));
  if (!(length > 0.0) || !std::isfinite(length)) return false;
  // Planes have no side: the normal nearer the target's.
  for (double& v : n) v /= n[2] < 0.0 ? -length : length;
  const double horizontal = std::sqrt(n[0] * n[0] + n[1] * n[1]);
  const double angle = std::atan2(horizontal, n[2]);
  const double d = Dot(n, p);
  found.degrees = angle * 57.295779513082320876798;
  found.distance = std::fabs(d);
  if (pixelOrder) {
    // A plain 2-D image beside a placed slice: no placement to compare, each
    // in its own frame, the pixels of the two in one order.
    found.pixelOrder = true;
    found.degrees = 0.0;
    found.distance = 0.0;
    float offset[3];
    if (!ComputeOffset(source, offset)) return false;
    // A slab with no placement (in pixel order beside the slice) by the
    // axes across its slices, its centre on the slice's plane.
    double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    TurnOfFirstAxes(source, R);
    for (int r = 0; r < 3; ++r) {
      S->g[r] = 0.0;
      for (int c = 0; c < 3; ++c) {
        S->R[r][c] = R[r][c];
        S->g[r] += R[r][c] * offset[c];
      }
    }
    if (planes != nullptr) *planes = found;
    return true;
  }
  if (planes != nullptr) *planes = found;
  const PlaneTolerance tolerance = TolerancesOf(target, &source);
  if (horizontal <= tolerance.angle && std::fabs(d) <= tolerance.position) return false;
  // Q: the plane n.p = d onto z = 0 by the rotation about the line where it
  // meets z = 0 (through c, its point nearest the target's centre), or by
  // the step -d along z for parallel planes.
  double Rq[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, tq[3] = {0.0, 0.0, -d};
  if (horizontal > 1e-8) {
    const double axis[3] = {n[1] / horizontal, -n[0] / horizontal, 0.0};
    AxisRotation(axis, angle, Rq);
    const double c[3] = {d * n[0] / (horizontal * horizontal), d * n[1] / (horizontal * horizontal), 0.0};
    for (int r = 0; r < 3; ++r) tq[r] = c[r] - (Rq[r][0] * c[0] + Rq[r][1] * c[1] + Rq[r][2] * c[2]);
  }
  for (int r = 0; r < 3; ++r) {
    S->g[r] = tq[r];
    for (int c = 0; c < 3; ++c) {
      S->R[r][c] = 0.0;
      for (int k = 0; k < 3; ++k) S->R[r][c] += Rq[r][k] * T.R[k][c];
      S->g[r] += Rq[r][c] * T.g[c];
    }
  }
  return true;
}

bool kvrTargetCentredWorld::TargetFrame(const kvrImageInfo& target, Frame* frame, bool* turned) {
  float offset[3];
  if (!ComputeOffset(target, offset)) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) frame->R[r][c] = r == c ? 1.0 : 0.0;
  *turned = ComputeTurn(target, frame->R);
  for (int r = 0; r < 3; ++r)
    frame->g[r] = frame->R[r][0] * offset[0] + frame->R[r][1] * offset[1] + frame->R[r][2] * offset[2];
  return true;
}

bool kvrTargetCentredWorld::UsableThickness(double thickness) {
  return kvr::UsableVoxelSize(thickness);
}

bool kvrTargetCentredWorld::BeyondMaxDegrees(double degrees) {
  return degrees > kMaxDegreesBetweenSlices + kPlaneTolerance * kDegreesPerRadian;
}

bool kvrTargetCentredWorld::RelateSlicePlanes(const kvrImageInfo& fileTarget, const kvrImageInfo& fileSource,
                                              SlicePlanes* planes) {
  const bool pixelOrder = kvrImagePairRelation::InPixelOrder(fileTarget, fileSource);
  const kvrImageInfo target = LaidFlat(fileTarget), source = LaidFlat(fileSource);
  Frame T, S;
  bool turned = false;
  if (!IsSingleSlice(target) || !IsSingleSlice(source) || !TargetFrame(target, &T, &turned)) return false;
  SlicePlanes found;
  SourceFrame(target, T, source, pixelOrder, &S, &found);
  if (planes != nullptr) *planes = found;
  return true;
}

bool kvrTargetCentredWorld::InOnePlane(const kvrImageInfo& fileTarget, const kvrImageInfo& fileSource) {
  const kvrImageInfo target = LaidFlat(fileTarget), source = LaidFlat(fileSource);
  Frame T, S;
  bool turned = false;
  if (!IsSingleSlice(target) || !IsSingleSlice(source) || !TargetFrame(target, &T, &turned)) return false;
  return !SourceFrame(target, T, source, false, &S, nullptr);
}

bool kvrTargetCentredWorld::TakeStartIntoThePlanes(double* moved) const {
  // Where the start takes the plane z = 0: along a plane whose normal is
  // that of its first two columns.
  const auto tilt = [](const double (&L)[3][3]) {
    const double x[3] = {L[0][0], L[1][0], L[2][0]}, y[3] = {L[0][1], L[1][1], L[2][1]};
    double n[3];
    Cross(x, y, n);
    const double length = std::sqrt(Dot(n, n));
    return length > 0.0 ? std::acos(std::min(1.0, std::fabs(n[2]) / length)) : 4.0;
  };
  double L[3][3], t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = moved[4 * r + 3];
    for (int c = 0; c < 3; ++c) L[r][c] = moved[4 * r + c];
  }
  // In pixel order a start of the program's own (the identity, a centre
  // alignment) is read against the pixel order (the frames' map for the
  // world's identity), as the relation says: the identity then takes each
  // pixel onto the same pixel whatever the slice's turn or mirror. Any other
  // start (one read from a file, a class caller's) is the map it is, whatever
  // its value: one that mirrors the plane between the frames, or turns its
  // normal over, still takes the plane onto the plane and is kept.
  const double asIs = tilt(L);
  const bool againstPixels = m_bPixelOrder && m_bStartFromPixelOrder;
  if (!againstPixels && asIs <= m_Tolerance.angle) return false;
  // The start with the planes' own relation (the frames' map for the world's
  // identity) taken off: a start that keeps the target's plane where it lies
  // in the world (the identity, a translation) is then in the plane.
  const Frame& T = m_Frames[kTargetSide];
  const Frame& S = m_Frames[kSourceSide];
  double Q[3][3], q[3];  // Q = G_s G_t^-1: p -> Rs Rt^T p + gs - Rs Rt^T gt
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      Q[r][c] = 0.0;
      for (int k = 0; k < 3; ++k) Q[r][c] += S.R[r][k] * T.R[c][k];
    }
  for (int r = 0; r < 3; ++r) q[r] = S.g[r] - (Q[r][0] * T.g[0] + Q[r][1] * T.g[1] + Q[r][2] * T.g[2]);
  double N[3][3], u[3];
  for (int r = 0; r < 3; ++r) {
    u[r] = 0.0;
    for (int c = 0; c < 3; ++c) {
      N[r][c] = Q[0][r] * L[0][c] + Q[1][r] * L[1][c] + Q[2][r] * L[2][c];
      u[r] += Q[c][r] * (t[c] - q[c]);
    }
  }
  // Taken off only where that clearly leaves less tilt: a start that tilts
  // the plane as much either way (a map of the planes tilted out of them) is
  // read as it is, not by which side of the rounding of its entries the two
  // tilts fall (a start of an affine's parameters and the same of a plain
  // matrix then differ by the planes' relation, a turn of 90 degrees beside a
  // slice turned so).
  const bool relation = againstPixels || tilt(N) < asIs - m_Tolerance.angle;
  const double(&in)[3][3] = relation ? N : L;
  const double* shift = relation ? u : t;
  // The tilt dropped: the images of the plane's x and y axes turned back
  // into the plane by the rotation about the line where their plane meets
  // it, their lengths and angle kept (their projection would keep the
  // cosine of the tilt as a foreshortening).
  double x[3] = {in[0][0], in[1][0], in[2][0]}, y[3] = {in[0][1], in[1][1], in[2][1]}, n[3];
  Cross(x, y, n);
  const double length = std::sqrt(Dot(n, n));
  if (length > 0.0 && std::isfinite(length)) {
    for (double& v : n) v /= n[2] < 0.0 ? -length : length;
    const double horizontal = std::sqrt(n[0] * n[0] + n[1] * n[1]);
    if (horizontal > 0.0) {
      const double axis[3] = {n[1] / horizontal, -n[0] / horizontal, 0.0};
      double R[3][3];
      AxisRotation(axis, std::atan2(horizontal, n[2]), R);
      double turned[2][3];
      for (int r = 0; r < 3; ++r) {
        turned[0][r] = R[r][0] * x[0] + R[r][1] * x[1] + R[r][2] * x[2];
        turned[1][r] = R[r][0] * y[0] + R[r][1] * y[1] + R[r][2] * y[2];
      }
      for (int r = 0; r < 3; ++r) {
        x[r] = turned[0][r];
        y[r] = turned[1][r];
      }
    }
  }
  double out[16] = {x[0], y[0], 0.0, shift[0], x[1], y[1], 0.0, shift[1],
                    0.0,  0.0,  1.0, 0.0,      0.0,  0.0,  0.0, 1.0};
  // Each pixel of the target's onto the same pixel of the source's.
  if (againstPixels)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) out[4 * r + c] *= m_dPixelScale[r];
  std::memcpy(moved, out, sizeof(out));
  return true;
}

bool kvrTargetCentredWorld::Start(const kvrImageInfo& givenTarget, const kvrImageInfo* givenSource,
                                  kvrTransformAffine* transform, bool turnOnly, const kvrImagePairRelation& relation) {
  // A 2-D image beside a slab or a volume is the volume of one slice its
  // file stores, for the run as for the front ends.
  m_bRaised = givenSource != nullptr && kvrSliceGeometry::FlatBesideSlices(givenTarget, *givenSource);
  kvrImageInfo raised[2] = {givenTarget, givenSource != nullptr ? *givenSource : kvrImageInfo()};
  for (kvrImageInfo& i : raised)
    if (m_bRaised && i.iDimension == 2) i.iDimension = 3;
  const kvrImageInfo& fileTarget = raised[0];
  const kvrImageInfo* fileSource = givenSource != nullptr ? &raised[1] : nullptr;
  const bool pixelOrder = fileSource != nullptr && relation.InPixelOrder();
  // A single-slice target: every slice of the run lying on its side is laid
  // flat, the target and the source included.
  m_bLayFlat = IsSingleSlice(fileTarget) || LiesOnItsSide(fileTarget);
  const bool onItsSide =
      m_bLayFlat && (LiesOnItsSide(fileTarget) || (fileSource != nullptr && LiesOnItsSide(*fileSource)));
  const kvrImageInfo target = m_bLayFlat ? LaidFlat(fileTarget) : fileTarget;
  const kvrImageInfo laidSource = fileSource != nullptr && m_bLayFlat ? LaidFlat(*fileSource) : kvrImageInfo();
  const kvrImageInfo* source = fileSource == nullptr ? nullptr : (m_bLayFlat ? &laidSource : fileSource);
  float offset[3];
  Frame& T = m_Frames[kTargetSide];
  if (transform == nullptr || !ComputeOffset(target, offset) || !TargetFrame(target, &T, &m_bTurned))
    return false;
  m_Frames[kSourceSide] = T;
  m_Tolerance = TolerancesOf(target, source != nullptr && IsSingleSlice(*source) ? source : nullptr);
  m_Sampled = SampledWithin(target, source != nullptr && IsSingleSlice(*source) ? source : nullptr);
  // Two single slices whose planes differ: the source's side in a frame of
  // its own.
  // A slab with no placement in the pixel order of a slice target: the
  // source's side in the frame of the slab's own axes and centre, as a
  // picture's.
  const bool slabInPixelOrder = pixelOrder && source != nullptr && !IsSingleSlice(*source) &&
                                kvrImagePairRelation::IsUnplacedSlab(*source);
  m_bSourceFrame = IsSingleSlice(target) && source != nullptr && (IsSingleSlice(*source) || slabInPixelOrder) &&
                   SourceFrame(target, T, *source, pixelOrder, &m_Frames[kSourceSide], nullptr);
  m_bPixelOrder = m_bSourceFrame && pixelOrder;
  if (m_bPixelOrder) PixelScale(target, *source, relation);
  m_bSliceTarget = IsSingleSlice(target);
  m_bSlicePair = m_bSliceTarget && source != nullptr && IsSingleSlice(*source);
  for (int c = 0; c < 2; ++c) {
    double length = 0.0;
    for (int r = 0; r < 3; ++r) length += static_cast<double>(target.fImageToWorldMatrix[r][c]) * target.fImageToWorldMatrix[r][c];
    const double half = 0.5 * std::sqrt(length) * (std::max(target.iSize[c], 1) - 1);
    m_dHalfExtent[c] = std::isfinite(half) ? half : 0.0;
  }
  m_bTurned = m_bTurned || m_bSourceFrame;
  // Two slices in one plane along the world's axes are only moved, and a
  // start is searched as it is; one that takes the target's plane off the
  // source's (tilted out of it, or along its normal beyond what samples the
  // slice alike) would sample nothing of the source over most of the
  // target: it is put on the plane in the frames, as between turned slices.
  if (!m_bTurned && m_bSlicePair && StartLeavesThePlane(*source, transform->GetMatrixPointer())) m_bTurned = true;
  // A plain 2-D image beside a slice stored as a volume of one slice: the
  // slices of the run are 2-D images for it, as the front ends take them.
  m_bPlanar = IsSingleSlice(target) && (target.iDimension == 2 || (source != nullptr && source->iDimension == 2));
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
  m_bStartFromPixelOrder = relation.StartFromPixelOrder();
  std::memcpy(m_fOffset, offset, sizeof(m_fOffset));
  const float* c = transform->GetCenter();
  bool ok = false;
  float movedAsRead[16] = {};  // the start in the turned worlds, before it is put on the planes
  double sourcePlane = 0.0;    // the z of the source's plane there
  bool sourceOnPlane = false;  // the source parallel to the target's plane (a slice pair)
  if (!m_bTurned) {
    float moved[16];
    MoveMatrix(transform->GetMatrixPointer(), offset, moved);
    const float centre[4] = {c[0] + offset[0], c[1] + offset[1], c[2] + offset[2], c[3]};
    ok = transform->SetTransformFromMatrix(moved, centre, 1e-7f);
  } else {
    // Where a single-slice source parallel to its side's plane lies in its
    // frame: a start that takes the target's plane to a parallel one is put
    // onto the source's (the centre alignments of slices leave it off by
    // rounding, or by what they align in the world's x and y alone); a start
    // that tilts it, between two slices, is taken into the planes.
    double grid[16], plane = 0.0;
    bool onPlane = false;
    if (source != nullptr) {
      TurnGrid(*source, kSourceSide, true, grid);
      onPlane = PutOnThePlane(*source, m_Tolerance, grid, &plane);
    }
    sourcePlane = plane;
    sourceOnPlane = onPlane && IsSingleSlice(target) && IsSingleSlice(*source);
    double moved[16];
    TurnMatrix(transform->GetMatrixPointer(), true, moved);
    for (int i = 0; i < 16; ++i) movedAsRead[i] = static_cast<float>(moved[i]);
    if (((onPlane && IsSingleSlice(target) && IsSingleSlice(*source)) || (m_bPixelOrder && slabInPixelOrder)) &&
        TakeStartIntoThePlanes(moved))
      m_bStartTaken = true;
    const bool matrix = typeid(*transform) == typeid(kvrTransformMatrix);
    const bool dimensionTwo = !matrix && transform->GetDimension() == 2;
    if (matrix && onPlane) PutStartOnThePlane(transform, moved, plane);
    float m[16], centre[4] = {0.0f, 0.0f, 0.0f, c[3]};
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(moved[i]);
    // An affine of dimension 2 holds the x and y of its centre alone: its
    // centre is the axis along the world's z through them (its z is none the
    // target's). Where that axis runs along the slice (a coronal or sagittal
    // slice, tilted ones), the point of it nearest the target's centre, as
    // the centre of a 2-D target taken in the world would lie on the slice;
    // across an axial slice every point of the axis is the same centre in
    // the plane, and the centre is carried as it is.
    double world[3] = {c[0], c[1], c[2]};
    if (dimensionTwo && (T.R[0][2] != 0.0 || T.R[1][2] != 0.0)) world[2] = -static_cast<double>(offset[2]);
    for (int r = 0; r < 3; ++r) {
      double p = T.g[r];
      for (int k = 0; k < 3; ++k) p += T.R[r][k] * world[k];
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
    m_bSourceFrame = false;
    m_bStartTaken = false;
    return false;
  }
  std::memcpy(m_fMovedStart, transform->GetMatrixPointer(), sizeof(m_fMovedStart));
  // How far putting the start on the source's plane moved it, where it did
  // not take the target's plane there within the tolerances of a plane (the
  // start of the program's own, read against the pixel order, is not
  // measured: it is no map given).
  if (sourceOnPlane && !m_bStartFromPixelOrder) MeasureStartPutOnThePlane(movedAsRead, sourcePlane);
  // Between two planes the start is put onto the source's: one that did not
  // take the target's plane onto the source's is given back through the
  // frames, as any result; one that did (the result of a run given back) is
  // given back as it was read where no level moved it.
  const float inPlane[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  m_bStartTaken = m_bStartTaken || (m_bSourceFrame && !KeepsThePlane(movedAsRead, inPlane, m_Tolerance));
  m_pTransform = transform;
  m_bActive = true;
  return true;
}

bool kvrTargetCentredWorld::StartLeavesThePlane(const kvrImageInfo& source, const float* start) const {
  // The frames only move the worlds here: the source's plane lies at the z
  // of its grid, where the search samples it (the images are not put on the
  // plane), and a start is held to what samples the slices alike.
  double grid[16], moved[16];
  TurnGrid(source, kSourceSide, true, grid);
  TurnMatrix(start, true, moved);
  float m[16];
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(moved[i]);
  const float plane[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<float>(grid[11]), 0, 0, 0, 1};
  return !KeepsThePlane(m, plane, m_Sampled);
}

void kvrTargetCentredWorld::MeasureStartPutOnThePlane(const float* asRead, double plane) {
  m_StartPut = StartPut();
  const float onPlane[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<float>(plane), 0, 0, 0, 1};
  if (KeepsThePlane(asRead, onPlane, m_Tolerance)) return;
  // The target's corners and centre (its centre the origin of the turned
  // worlds, its axes x and y) where the start as read and the start put on
  // the plane take them: how far they moved, and how far off the plane the
  // start had them.
  const double hx = m_dHalfExtent[0], hy = m_dHalfExtent[1];
  const double points[5][2] = {{0.0, 0.0}, {-hx, -hy}, {hx, -hy}, {-hx, hy}, {hx, hy}};
  const float* put = m_fMovedStart;
  for (const auto& p : points) {
    double moved = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double a = asRead[4 * r] * p[0] + asRead[4 * r + 1] * p[1] + asRead[4 * r + 3];
      const double b = put[4 * r] * p[0] + put[4 * r + 1] * p[1] + put[4 * r + 3];
      moved += (b - a) * (b - a);
      if (r == 2) m_StartPut.off = std::max(m_StartPut.off, std::fabs(a - plane));
    }
    m_StartPut.moved = std::max(m_StartPut.moved, std::sqrt(moved));
  }
  // The tilt: the normal of the plane the start takes the target's onto
  // (that of its first two columns) against z.
  const double x[3] = {asRead[0], asRead[4], asRead[8]}, y[3] = {asRead[1], asRead[5], asRead[9]};
  double n[3];
  Cross(x, y, n);
  const double length = std::sqrt(Dot(n, n));
  m_StartPut.degrees = length > 0.0 ? std::acos(std::min(1.0, std::fabs(n[2]) / length)) * kDegreesPerRadian : 90.0;
  m_StartPut.put = true;
}

bool kvrTargetCentredWorld::AlignCentres(int mode) {
  if (!m_bActive || m_bLayoutOnly || (mode != 2 && mode != 3)) return false;
  kvrImageDataT<short>* target = m_pTarget;
  kvrImageDataT<short>* source = m_pSource;
  if (m_pRecord != nullptr) {
    target = &m_pRecord->imageTest;
    source = &m_pRecord->imageRef;
  }
  kvrTransformAffine* t = Transform();
  if (t == nullptr || target == nullptr || source == nullptr || target->IsEmpty() || source->IsEmpty()) return false;
  return AlignCentresInTheFrames(*target, *source, t, mode);
}

bool kvrTargetCentredWorld::KeepsThePlane(const float* moved, const float* plane,
                                          const PlaneTolerance& tolerance) const {
  // The target's corners and centre (in the moved worlds its centre is the
  // origin, its axes x and y) off the plane `plane`'s z row takes them to.
  const double hx = m_dHalfExtent[0], hy = m_dHalfExtent[1];
  const double points[5][2] = {{0.0, 0.0}, {-hx, -hy}, {hx, -hy}, {-hx, hy}, {hx, hy}};
  for (const auto& p : points) {
    const double off = (static_cast<double>(moved[8]) - plane[8]) * p[0] +
                       (static_cast<double>(moved[9]) - plane[9]) * p[1] + (static_cast<double>(moved[11]) - plane[11]);
    if (!(std::fabs(off) <= tolerance.position + tolerance.angle * std::hypot(p[0], p[1]))) return false;
  }
  return true;
}

void kvrTargetCentredWorld::PixelScale(const kvrImageInfo& target, const kvrImageInfo& source,
                                       const kvrImagePairRelation& relation) {
  m_dPixelScale[0] = m_dPixelScale[1] = 1.0;
  // A picture taken on its own pixel size: mm onto mm, each in its frame.
  if (!relation.PictureResized()) return;
  for (int c = 0; c < 2; ++c) {
    double t = 0.0, s = 0.0;
    for (int r = 0; r < 3; ++r) {
      t += static_cast<double>(target.fImageToWorldMatrix[r][c]) * target.fImageToWorldMatrix[r][c];
      s += static_cast<double>(source.fImageToWorldMatrix[r][c]) * source.fImageToWorldMatrix[r][c];
    }
    const double scale = std::sqrt(s / t);
    if (std::isfinite(scale) && scale > 0.0) m_dPixelScale[c] = scale;
  }
}

bool kvrTargetCentredWorld::MoveCentresTogether(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                                kvrTransformAffine* t, int mode, bool inPlane, float* matrixSet) {
  float centres[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
  kvrImageDataT<short>* images[2] = {&target, &source};
  for (int k = 0; k < 2; ++k) {
    if (mode == 2) {
      const int* n = images[k]->GetImageSize();
      for (int a = 0; a < 3; ++a) centres[k][a] = (n[a] - 1) / 2.0f;
    } else {
      images[k]->ComputeGreyCentre(true);
      images[k]->GetGreyCentre(centres[k][0], centres[k][1], centres[k][2], centres[k][3]);
      centres[k][3] = 0.0f;
    }
    images[k]->ImageToWorld(centres[k]);
  }
  float m[16];
  std::memcpy(m, t->GetMatrixPointer(), sizeof(m));
  for (int r = 0; r < (inPlane ? 2 : 3); ++r) {
    double mapped = 0.0;
    for (int c = 0; c < 3; ++c) mapped += static_cast<double>(m[4 * r + c]) * centres[0][c];
    m[4 * r + 3] = static_cast<float>(static_cast<double>(centres[1][r]) - mapped);
  }
  if (!SetMatrixAboutItsCentre(t, m)) return false;
  if (matrixSet != nullptr) std::memcpy(matrixSet, m, sizeof(m));
  return true;
}

bool kvrTargetCentredWorld::SetMatrixAboutItsCentre(kvrTransformAffine* t, const float m[16]) {
  if (t == nullptr) return false;
  const float* c = t->GetCenter();
  const float centre[4] = {c[0], c[1], c[2], c[3]};
  const bool matrix = typeid(*t) == typeid(kvrTransformMatrix);
  const int dimension = t->GetDimension();
  float before[16];
  std::memcpy(before, t->GetMatrixPointer(), sizeof(before));
  const bool set = t->SetTransformFromMatrix(m, centre, 1e-7f);
  if (!set) t->SetTransformFromMatrix(before, centre, 1e-7f);
  if (!matrix) t->SetDimension(dimension);
  return set;
}

bool kvrTargetCentredWorld::AlignCentresInTheFrames(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                                    kvrTransformAffine* t, int mode) {
  // The linear part kept, the translation to take the one centre onto the
  // other: in the plane z = 0 of the frames for a single-slice target (its
  // z row, which takes the plane onto the source's, kept), else along every
  // axis.
  float m[16];
  if (!MoveCentresTogether(target, source, t, mode, m_bSliceTarget, m)) return false;
  double moved[16];
  for (int i = 0; i < 16; ++i) moved[i] = m[i];
  if (m_bSlicePair) PutStartOnThePlane(t, moved, 0.0);
  std::memcpy(m_fMovedStart, t->GetMatrixPointer(), sizeof(m_fMovedStart));
  m_bStartTaken = true;
  return true;
}

bool kvrTargetCentredWorld::Add(kvrImageDataT<short>& image, bool sourceSide) {
  if (!m_bActive || image.IsEmpty()) return false;
  for (const MovedImage& m : m_Moved)
    if (m.image == &image) return true;
  const int side = sourceSide ? kSourceSide : kTargetSide;
  MovedImage m{&image, side, *image.GetImageInfo(), kvrImageInfo()};
  MoveImage(&image, side, true);
  m.moved = *image.GetImageInfo();
  m_Moved.push_back(m);
  return true;
}

void kvrTargetCentredWorld::MoveImage(kvrImageDataT<short>* image, int side, bool forward) const {
  kvrImageInfo info = forward && m_bLayFlat ? LaidFlat(*image->GetImageInfo()) : *image->GetImageInfo();
  if (forward && m_bPlanar && IsSingleSlice(info)) info.iDimension = 2;
  if (forward && m_bRaised && info.iDimension == 2) info.iDimension = 3;
  if (!m_bTurned) {
    for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] += forward ? m_fOffset[r] : -m_fOffset[r];
  } else {
    double grid[16], plane = 0.0;
    TurnGrid(info, side, forward, grid);
    if (forward) PutOnThePlane(info, m_Tolerance, grid, &plane);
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

void kvrTargetCentredWorld::RestoreImage(kvrImageDataT<short>* image, int side) {
  if (image == nullptr || image->IsEmpty()) return;
  for (const MovedImage& m : m_Moved) {
    if (m.image != image) continue;
    if (!SameGrid(*image->GetImageInfo(), m.moved)) {
      side = m.side;
      break;
    }
    // The geometry as it was, to the last bit (a slice laid flat back on
    // its side).
    kvrImageInfo info = *image->GetImageInfo();
    info.CopyOrientationInfoFrom(&m.original);
    info.iOrientationMethod = m.original.iOrientationMethod;
    info.iDimension = m.original.iDimension;
    for (int a = 0; a < 3; ++a) {
      info.iSize[a] = m.original.iSize[a];
      info.fSpacing[a] = m.original.fSpacing[a];
    }
    SetGrid(image, info);
    return;
  }
  // Made or rebuilt on another grid in the moved world.
  MoveImage(image, side, false);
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
    for (const auto& image : RecordImages(*m_pRecord)) RestoreImage(image.first, image.second);
  } else {
    for (const MovedImage& m : m_Moved) RestoreImage(m.image, m.side);
  }
  m_Moved.clear();
  kvrTransformAffine* t = Transform();
  if (t == nullptr || m_bLayoutOnly) return true;
  // A start given back as it was read, to the last bit; one taken into the
  // planes is carried back as any result.
  if (!m_bStartTaken && std::memcmp(t->GetMatrixPointer(), m_fMovedStart, sizeof(m_fMovedStart)) == 0) {
    kvrTransformBase* back = t;
    m_pStart->CloneTo(back);
    return true;
  }
  const float* centre = static_cast<const kvrTransformAffine*>(m_pStart.get())->GetCenter();
  // Two single slices: every start was put onto the planes, and a search of
  // slices keeps it there. A map that no longer takes the target's plane
  // onto the source's samples nothing of the source's slice (a centre
  // alignment of the transformation's own, made in the frames, moves it).
  // Two slices in one plane that needs no turn are only moved, and are held
  // to it alike.
  // Where no frame of the source's own put the source's plane on z = 0 (two
  // slices in one plane, that plane along the world's axes), the plane is
  // where the start took it: a search of the matrix from the classes, the
  // source not snapped onto it, may move the z row within what is sampled
  // alike (SampledWithin), not beyond.
  const float inPlane[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const bool planeKept = !m_bSlicePair || (m_bTurned ? KeepsThePlane(t->GetMatrixPointer(), inPlane, m_Tolerance)
                                                     : KeepsThePlane(t->GetMatrixPointer(), m_fMovedStart, m_Sampled));
  m_bLostThePlane = !planeKept;
  if (!planeKept && m_bFromRecord)
    std::cerr << "error: the transformation found no longer takes the plane of the target slice onto that of the "
                 "source, so the source would be sampled nowhere on it (a start given with -pre 0 that moves the "
                 "one plane off the other?): no result is written; start from the planes' own relation (-pre 1, 2 "
                 "or 3)\n";
  else if (!planeKept)
    std::cerr << "error: the transformation no longer takes the plane of the target slice onto that of the "
                 "source (a centre alignment or a start set after kvrTargetCentredWorld was made, which knows no "
                 "frames?): align the centres with kvrTargetCentredWorld::AlignCentres, or before the object is "
                 "made\n";
  if (!m_bTurned) {
    const float back[3] = {-m_fOffset[0], -m_fOffset[1], -m_fOffset[2]};
    float world[16];
    MoveMatrix(t->GetMatrixPointer(), back, world);
    return t->SetTransformFromMatrix(world, centre, 1e-7f) && planeKept;
  }
  double world[16];
  TurnMatrix(t->GetMatrixPointer(), false, world);
  float m[16];
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(world[i]);
  // A slice that does not lie in a world plane z = constant is moved out of
  // the world's x-y plane: an affine of dimension 2 (x-y motion alone, as its
  // files hold it) could not hold the map, which is given back 3-D.
  return t->SetTransformFromMatrix(m, centre, 1e-7f) && planeKept;
}

kvrTargetCentredWorld::SidedImages kvrTargetCentredWorld::RecordImages(kvrRegistrationStruct& reg) {
  SidedImages images;
  auto add = [&images](kvrImageDataT<short>* image, int side) {
    if (image == nullptr || image->IsEmpty()) return;
    for (const auto& i : images)
      if (i.first == image) return;
    images.emplace_back(image, side);
  };
  for (kvrImageDataT<short>* image : {&reg.imageTest, &reg.imageTestMask, &reg.imageMaskForTestVolume,
                                      reg.pImageTestCopy, reg.pImageTestMaskCopy, reg.pImageTestMaskDilatedCopy})
    add(image, kTargetSide);
  for (kvrImageDataT<short>* image : {&reg.imageRef, &reg.imageRefMask, &reg.imageMaskForRefVolume, reg.pImageRefCopy,
                                      reg.pImageRefWork, reg.pImageRefMaskCopy, reg.pImageMaskForRefVolumeCopy})
    add(image, kSourceSide);
  kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < kvr::REG_MAX_OTHER_PAIRS; ++k) {
    for (kvrImageDataT<short>* image : {&mi.imageTestOther[k], &mi.imageTestMaskOther[k], &mi.imageTestOtherCopy[k],
                                        &mi.imageTestMaskOtherCopy[k]})
      add(image, kTargetSide);
    for (kvrImageDataT<short>* image : {&mi.imageRefOther[k], &mi.imageRefMaskOther[k], &mi.imageRefOtherCopy[k],
                                        &mi.imageRefMaskOtherCopy[k]})
      add(image, kSourceSide);
  }
  return images;
}
