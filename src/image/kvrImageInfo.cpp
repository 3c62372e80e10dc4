/*
 * Holds an image's grid geometry (dimension, size, spacing, origin, rotation, quaternion,
 * grid-to-world matrix and its inverse) and its intensity rescale, and keeps the derived parts
 * consistent through UpdateOrientationInfo. That method rebuilds the rest from one chosen source:
 * the quaternion, the spacing alone, the origin and rotation, or the grid-to-world matrix already
 * held. Setters that change spacing, size, quaternion or placement end by calling it, so the
 * matrices follow. The remaining methods convert between linear index, grid, physical and world
 * coordinates, build neighbourhood offset lists, and look data-type codes up in a fixed table.
 * nifti1_io supplies the matrix inverse and the quaternion conversions.
 */
#include "kvrImageInfo.h"

#include <nifti1_io.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>

#include "kvrUtil.h"

namespace {

// Float to int without undefined behaviour: NaN gives 0, values beyond the
// range of int saturate.
int SaturatingInt(float v) {
  // NaN is the only value not equal to itself; it must be caught first, since it would pass both
  // range checks below.
  if (!(v == v)) return 0;
  // 2147483647.0f rounds to 2^31, so >= catches every float too large for int.
  if (v >= 2147483647.0f) return INT_MAX;
  // -2147483648.0f is exactly INT_MIN; anything between the bounds converts by truncation toward
  // zero, e.g. -2.7 gives -2.
  if (v <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(v);
}

// mat44 from nifti1_io holds its elements as float m[4][4], so a byte copy moves the row-major
// matrix in either direction.
void ToMat44(mat44& dst, const float (&src)[4][4]) { std::memcpy(dst.m, src, sizeof(dst.m)); }
void FromMat44(float (&dst)[4][4], const mat44& src) { std::memcpy(dst, src.m, sizeof(src.m)); }

void Identity4(float (&m)[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = (r == c) ? 1.0f : 0.0f;
}

// Data-type table: type code, Analyze/NIfTI datatype, bytes, integer, name.
struct TypeEntry {
  // The type code matched by FindType, and so by every lookup that takes a code.
  unsigned short code;
  // The Analyze/NIfTI datatype, matched by Analyze_to_gipl_type.
  short analyze;
  // Bytes per pixel; 0 in the first row, the same value GetBytesOfDataType returns for an unknown
  // code.
  int bytes;
  bool integer;
  const char* name;
};
// Both the codes and the analyze values are unique across the rows, so each lookup finds at most
// one row and the two type conversions invert each other over the table.
const TypeEntry kTypeTable[] = {
    {1, 1, 0, false, ""},
    {7, 256, 1, true, "GIPL_CHAR"},
    {8, 2, 1, true, "GIPL_U_CHAR"},
    {15, 4, 2, true, "GIPL_SHORT"},
    {16, 512, 2, true, "GIPL_U_SHORT"},
    {31, 768, 4, true, "GIPL_U_INT"},
    {32, 8, 4, true, "GIPL_INT"},
    {64, 16, 4, false, "GIPL_FLOAT"},
    {65, 64, 8, false, "GIPL_DOUBLE"},
};

// A linear scan; null for an unknown code, which the callers turn into 0, false or an empty name.
const TypeEntry* FindType(unsigned short code) {
  for (const TypeEntry& e : kTypeTable)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

// A default info describes one pixel with unit spatial spacing, no data type and no orientation
// method; the identity quaternion with zero offset and qfac 1 agrees with the identity matrices
// set in the body.
kvrImageInfo::kvrImageInfo()
    : iDimension(0),
      usDataType(0),
      iBytesPerPixel(0),
      iOrientationMethod(0),
      fSpacing{1.0f, 1.0f, 1.0f, 1.0f / 60.0f},
      iSize{1, 1, 1, 1},
      fOrigin{0, 0, 0, 0},
      fOrientationRotation{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      fQf(1),
      fQb(0),
      fQc(0),
      fQd(0),
      fQx(0),
      fQy(0),
      fQz(0),
      fRescaleSlope(1),
      fRescaleIntercept(0),
      iQformCode(0),
      iSformCode(0),
      iTimeUnits(0) {
  Identity4(fImageToWorldMatrix);
  Identity4(fWorldToImageMatrix);
}

kvrImageInfo::~kvrImageInfo() = default;

// When dst is null a new info is allocated and the caller owns it; copying onto itself is skipped,
// and dst is returned.
kvrImageInfo* kvrImageInfo::CloneTo(kvrImageInfo*& dst) const {
  if (dst == nullptr) dst = new kvrImageInfo();
  if (dst != this) *dst = *this;
  return dst;
}

// Resets to the identity quaternion with zero offset and rebuilds from it, leaving a diagonal
// spacing matrix and the grid centre as origin; the method is then set to 0, replacing the -2 that
// UpdateOrientationInfo stored.
void kvrImageInfo::RemoveOrientationInfo() {
  fQf = 1;
  fQb = fQc = fQd = 0;
  fQx = fQy = fQz = 0;
  UpdateOrientationInfo(-2);
  iOrientationMethod = 0;
}

// Copies placement only; spacing, size and rescale stay this object's own, so the copied matrices
// carry the source's spacing.
bool kvrImageInfo::CopyOrientationInfoFrom(const kvrImageInfo* src) {
  if (src == nullptr) {
    std::cerr << "error: image info source is null in \n";
    return false;
  }
  if (src == this) return true;
  // The method and dimension come from the source only when this object has none (method 0, or a
  // dimension outside 1 to 4).
  if (iOrientationMethod == 0) iOrientationMethod = src->iOrientationMethod;
  if (iDimension < 1 || iDimension > 4) iDimension = src->iDimension;
  std::memcpy(fOrigin, src->fOrigin, sizeof(fOrigin));
  std::memcpy(fOrientationRotation, src->fOrientationRotation, sizeof(fOrientationRotation));
  fQf = src->fQf;
  fQb = src->fQb;
  fQc = src->fQc;
  fQd = src->fQd;
  fQx = src->fQx;
  fQy = src->fQy;
  fQz = src->fQz;
  std::memcpy(fImageToWorldMatrix, src->fImageToWorldMatrix, sizeof(fImageToWorldMatrix));
  std::memcpy(fWorldToImageMatrix, src->fWorldToImageMatrix, sizeof(fWorldToImageMatrix));
  iQformCode = src->iQformCode;
  iSformCode = src->iSformCode;
  stNiftiPlacement = src->stNiftiPlacement;
  bGiplWithoutMatrix = src->bGiplWithoutMatrix;
  return true;
}

bool kvrImageInfo::CopyIntensityRescaleInfoFrom(const kvrImageInfo* src) {
  if (src == nullptr) {
    std::cerr << "error: image info source is null in \n";
    return false;
  }
  fRescaleSlope = src->fRescaleSlope;
  fRescaleIntercept = src->fRescaleIntercept;
  return true;
}

// After the copy the matrices, rotation and origin are rebuilt from the copied quaternion with
// this object's own spacing and size, and the method becomes -2; the rebuild also runs when the
// source is null, on the unchanged quaternion.
bool kvrImageInfo::SetOrientationQuaternFrom(const kvrImageInfo* src) {
  const bool ok = CopyOrientationInfoFrom(src);
  UpdateOrientationInfo(-2);
  return ok;
}

// Origin entries 0-2: world position of the grid centre ((size-1)/2 per axis).
void kvrImageInfo::ComputeCentreOrigin() {
  float c[3];
  // Example: size 256 gives centre 127.5, between the two middle pixels; a size of 1 gives 0.
  for (int i = 0; i < 3; ++i) c[i] = static_cast<float>(static_cast<float>(iSize[i] - 1) / 2.0);
  // Only entries 0 to 2 are written; fOrigin[3] keeps its value.
  for (int i = 0; i < 3; ++i)
    fOrigin[i] = fImageToWorldMatrix[i][0] * c[0] + fImageToWorldMatrix[i][1] * c[1] +
                 fImageToWorldMatrix[i][2] * c[2] + fImageToWorldMatrix[i][3];
}

// Dividing each column by its axis spacing leaves the direction cosines; e.g. column (0, 2.5, 0)
// at spacing 2.5 becomes (0, 1, 0).
void kvrImageInfo::RotationFromGridToWorld() {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) fOrientationRotation[i][j] = fImageToWorldMatrix[i][j] / fSpacing[j];
}

// The full 4x4 inverse becomes the world-to-grid matrix that ProjectWorldVectorToPhysCoordinate
// reads.
void kvrImageInfo::InverseFromGridToWorld() {
  mat44 gw;
  ToMat44(gw, fImageToWorldMatrix);
  FromMat44(fWorldToImageMatrix, nifti_mat44_inverse(gw));
}

// The spacings returned by the decomposition are dropped, so fSpacing stays as set; fQf receives
// the handedness factor.
void kvrImageInfo::QuaternFromGridToWorld() {
  mat44 gw;
  ToMat44(gw, fImageToWorldMatrix);
  float dx = 0, dy = 0, dz = 0;
  nifti_mat44_to_quatern(gw, &fQb, &fQc, &fQd, &fQx, &fQy, &fQz, &dx, &dy, &dz, &fQf);
}

// Methods: -2 rebuilds from the quaternion and spacing, 1 from a diagonal spacing matrix, 2 from
// origin, rotation, spacing and size, 3 from the matrix already held.
void kvrImageInfo::UpdateOrientationInfo(int method) {
  switch (method) {
    // fQf gives the sign of the third axis; the rotation is read back from the new matrix, and
    // fOrigin becomes the world grid centre, not the quaternion offset.
    case -2: {
      FromMat44(fImageToWorldMatrix, nifti_quatern_to_mat44(fQb, fQc, fQd, fQx, fQy, fQz, fSpacing[0],
                                                            fSpacing[1], fSpacing[2], fQf));
      InverseFromGridToWorld();
      RotationFromGridToWorld();
      ComputeCentreOrigin();
      break;
    }
    // A plain scaling with zero translation, then handled as method 3; the nested call stores 3,
    // but the assignment after the switch sets 1.
    case 1: {
      Identity4(fImageToWorldMatrix);
      for (int i = 0; i < 3; ++i) fImageToWorldMatrix[i][i] = fSpacing[i];
      UpdateOrientationInfo(3);
      break;
    }
    case 2: {
      // The matrix is T*R*S*K: K shifts indices so the grid centre is 0, S scales by spacing, R
      // rotates, T moves to fOrigin. Example: size 5, spacing 2, identity rotation and origin 10
      // map index 0 to 10 + 2*(0-2) = 6.
      float T[4][4], R[4][4], S[4][4], K[4][4], TR[4][4], SK[4][4];
      Identity4(T);
      Identity4(R);
      Identity4(S);
      Identity4(K);
      float c[3];
      for (int i = 0; i < 3; ++i) c[i] = static_cast<float>(static_cast<float>(iSize[i] - 1) / 2.0);
      for (int i = 0; i < 3; ++i) {
        T[i][3] = fOrigin[i];
        for (int j = 0; j < 3; ++j) R[i][j] = fOrientationRotation[i][j];
        S[i][i] = fSpacing[i];
        K[i][3] = -c[i];
      }
      kvr::MultiplyMatrix(&TR[0][0], &T[0][0], &R[0][0], 4);
      kvr::MultiplyMatrix(&SK[0][0], &S[0][0], &K[0][0], 4);
      kvr::MultiplyMatrix(&fImageToWorldMatrix[0][0], &TR[0][0], &SK[0][0], 4);
      InverseFromGridToWorld();
      QuaternFromGridToWorld();
      break;
    }
    // Each of these four steps reads only the matrix, fSpacing and iSize, so their order does not
    // change the result.
    case 3: {
      RotationFromGridToWorld();
      ComputeCentreOrigin();
      QuaternFromGridToWorld();
      InverseFromGridToWorld();
      break;
    }
    default:
      std::cerr << "error: undefined orientation method\n";
      break;
  }
  // Stored even for an unknown method, after the error line.
  iOrientationMethod = method;
}

// Only the first iDimension entries (at most 4) are checked, but all four are copied, so the
// caller passes four values.
bool kvrImageInfo::UpdateImageInfoUsingNewSpacing(const float* spacing) {
  if (spacing == nullptr) return false;
  const int dim = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < dim; ++i) {
    if (!(spacing[i] > 0) || !std::isfinite(spacing[i])) {
      std::cerr << "error: invalid spacing " << spacing[i] << " on axis " << i << "\n";
      return false;
    }
  }
  // Axes beyond iDimension get size 1, since GetSizeUsingSpacing fills only the first iDimension
  // entries. Sizes are computed with the old spacing before it is overwritten: size 101 at spacing
  // 1 resampled to 2 gives ceil(100/2 + 1) = 51.
  int sizes[4] = {1, 1, 1, 1};
  GetSizeUsingSpacing(spacing, sizes);
  for (int i = 0; i < 4; ++i) {
    fSpacing[i] = spacing[i];
    iSize[i] = sizes[i];
  }
  // Rebuilt from the stored quaternion with the new spacing, so fOrigin becomes the new grid
  // centre.
  UpdateOrientationInfo(-2);
  return true;
}

// lower and upper each give four pixel counts to add before and after each axis; negative values
// shrink it.
bool kvrImageInfo::UpdateImageInfoByExtendRoi(const int* lower, const int* upper) {
  if (lower == nullptr || upper == nullptr) return false;
  int n[4];
  for (int i = 0; i < 4; ++i) {
    // The sum is taken in long long so that the INT_MAX check sees values an int sum would
    // overflow.
    const long long v = static_cast<long long>(iSize[i]) + lower[i] + upper[i];
    if (v < 1) {
      std::cerr << "warning: size of dimension " << i
                << " will be less than 1 if extend ROI, hence not action be applied\n";
      return false;
    }
    if (v > INT_MAX) {
      std::cerr << "error: size of dimension " << i << " is too large to extend ROI\n";
      return false;
    }
    n[i] = static_cast<int>(v);
  }
  int dim = 4;
  // The new dimension follows the sizes: 2 when the third and fourth are 1, 3 when only the fourth
  // is, otherwise 4.
  if (n[3] == 1) dim = (n[2] == 1) ? 2 : 3;
  // p is the old grid position that becomes index 0; its world position, from ImageToWorld,
  // becomes the matrix translation.
  float p[4] = {static_cast<float>(-lower[0]), static_cast<float>(-lower[1]), static_cast<float>(-lower[2]),
                static_cast<float>(-lower[3])};
  ImageToWorld(p);
  for (int i = 0; i < 3; ++i) fImageToWorldMatrix[i][3] = p[i];
  iDimension = dim;
  for (int i = 0; i < 4; ++i) iSize[i] = n[i];
  // Method 3 then derives rotation, centre origin, quaternion and inverse from the shifted matrix
  // with the new sizes.
  UpdateOrientationInfo(3);
  return true;
}

// Spacing and size are compared exactly on the first iDimension axes only; later axes may differ.
bool kvrImageInfo::SameDimSizeSpacingAs(const kvrImageInfo* other) const {
  if (other == nullptr) return false;
  if (iDimension != other->iDimension) return false;
  const int dim = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < dim; ++i)
    if (fSpacing[i] != other->fSpacing[i] || iSize[i] != other->iSize[i]) return false;
  return true;
}

// Exact float comparison of the seven quaternion parameters; spacing and matrices are not
// compared.
bool kvrImageInfo::SameOrientationAs(const kvrImageInfo* other) const {
  if (other == nullptr) return false;
  return fQx == other->fQx && fQy == other->fQy && fQz == other->fQz && fQb == other->fQb &&
         fQc == other->fQc && fQd == other->fQd && fQf == other->fQf;
}

// Only the first iDimension entries are written: the span between first and last pixel centres,
// e.g. 256 pixels of 0.5 give 127.5.
void kvrImageInfo::GetExtent(float* extent) const {
  const int dim = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < dim; ++i) extent[i] = fSpacing[i] * static_cast<float>(iSize[i] - 1);
}

// Only the first and last grid corners are mapped to world, then each axis is put in order, low
// before high.
void kvrImageInfo::GetExtent(float* low, float* high) const {
  for (int i = 0; i < 4; ++i) {
    low[i] = 0;
    high[i] = static_cast<float>(iSize[i] - 1);
  }
  ImageToWorld(low);
  ImageToWorld(high);
  for (int i = 0; i < 4; ++i)
    if (low[i] > high[i]) {
      const float t = low[i];
      low[i] = high[i];
      high[i] = t;
    }
}

// Below dimension 3 this is the x-y area; otherwise the third spacing is included, never the
// fourth.
float kvrImageInfo::GetVolumeOfPixel() const {
  if (iDimension < 3) return fSpacing[0] * fSpacing[1];
  return fSpacing[0] * fSpacing[1] * fSpacing[2];
}

// The first product is widened to 64 bits, so the four int sizes are multiplied in 64 bits.
std::int64_t kvrImageInfo::GetNumberOfPixels() const {
  return static_cast<std::int64_t>(iSize[0]) * iSize[1] * iSize[2] * iSize[3];
}

// Inverse of GetExtent: extent 127.5 at spacing 0.5 gives ceil(255 + 1) = 256; a ratio that is not
// whole rounds up.
void kvrImageInfo::GetSizeUsingExtent(const float* extent, int* size) const {
  const int dim = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < dim; ++i) size[i] = SaturatingInt(std::ceil(extent[i] / fSpacing[i] + 1.0f));
}

// Keeps the extent (size-1)*spacing and counts pixels at the new spacing, rounding up.
void kvrImageInfo::GetSizeUsingSpacing(const float* spacing, int* size) const {
  const int dim = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < dim; ++i)
    size[i] = SaturatingInt(std::ceil(static_cast<float>(iSize[i] - 1) * fSpacing[i] / spacing[i] + 1.0f));
}

// Handedness is the sign DeterminentMatrix3D gives for the grid-to-world matrix.
std::string kvrImageInfo::GetPrintString() const {
  const float(&r)[3][3] = fOrientationRotation;
  const float(&g)[4][4] = fImageToWorldMatrix;
  const float(&w)[4][4] = fWorldToImageMatrix;
  const bool left = kvr::DeterminentMatrix3D(&g[0][0], 4) < 0;
  std::string s = "filename:" + strFileName;
  s += kvr::FormatC("\nproblem of dimension: %d\n", iDimension);
  s += kvr::FormatC("data type:%d ; byte of type: %d ; slope/intercept: %f/%f\n", static_cast<int>(usDataType),
                    iBytesPerPixel, fRescaleSlope, fRescaleIntercept);
  s += kvr::FormatC("orientation method: %d; %s \n", iOrientationMethod,
                    left ? "Left hand coordinate" : "Right hand coordinate");
  s += kvr::FormatC("spacing: (%.3f,%.3f,%.3f,%.3f); size: (%d,%d,%d,%d); origin: (%.3f,%.3f,%.3f,%.3f)\n", fSpacing[0],
                    fSpacing[1], fSpacing[2], fSpacing[3], iSize[0], iSize[1], iSize[2], iSize[3], fOrigin[0],
                    fOrigin[1], fOrigin[2], fOrigin[3]);
  s += kvr::FormatC("orientation rotation matrix:\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n", r[0][0], r[0][1],
                    r[0][2], r[1][0], r[1][1], r[1][2], r[2][0], r[2][1], r[2][2]);
  s += kvr::FormatC("quatern parameters (qf, qb, qc, qd, qoffset[3]): %f; %f,%f,%f; %f,%f,%f. \n", fQf, fQb, fQc, fQd,
                    fQx, fQy, fQz);
  // Only the first three rows of each 4x4 matrix are printed.
  s += kvr::FormatC("image grid to world coordinate matrix:\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n",
                    g[0][0], g[0][1], g[0][2], g[0][3], g[1][0], g[1][1], g[1][2], g[1][3], g[2][0], g[2][1], g[2][2],
                    g[2][3]);
  s += kvr::FormatC("world coordinate to image grid matrix:\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n(%f\t%f\t%f\t%f)\n",
                    w[0][0], w[0][1], w[0][2], w[0][3], w[1][0], w[1][1], w[1][2], w[1][3], w[2][0], w[2][1], w[2][2],
                    w[2][3]);
  return s;
}

// Writes the seven values in the order SetImageInfoSimpleQuaternFromStream assigns them, after a
// header line.
std::string kvrImageInfo::GetPrintStringSimpleQuuatern() const {
  return kvr::FormatC("#quaternion qf,qb,qc,qd,qx,qy,qz#\n%f\t %f\t%f\t%f\t %f\t%f\t%f\n", fQf, fQb, fQc, fQd, fQx, fQy,
                      fQz);
}

// The seven values come from the first line that still has content once ParseStringLine has split
// off its comment and both ends are trimmed; false, with the info unchanged, when no such line
// remains.
bool kvrImageInfo::SetImageInfoSimpleQuaternFromStream(std::istream& in) {
  float v[7] = {0, 0, 0, 0, 0, 0, 0};
  int n = 0;
  char buffer[1024];
  while (n < 7 && in.good()) {
    std::string content, comment;
    bool found = false;
    while (in.good()) {
      in.getline(buffer, sizeof(buffer));
      kvr::ParseStringLine(content, comment, std::string(buffer));
      kvr::trim_both(content);
      if (!content.empty()) {
        found = true;
        break;
      }
    }
    if (!found) break;  // only comments or blank lines were left
    std::istringstream ss(content);
    // The classic locale makes the decimal point a dot, whatever the global locale.
    ss.imbue(std::locale::classic());
    for (; n < 7; ++n) ss >> v[n];
  }
  if (n != 7) return false;
  fQf = v[0];
  fQb = v[1];
  fQc = v[2];
  fQd = v[3];
  fQx = v[4];
  fQy = v[5];
  fQz = v[6];
  // The matrices follow the new quaternion with the current spacing, and the method becomes -2.
  UpdateOrientationInfo(-2);
  return true;
}

// A row-major 4x4 diagonal over the first min(iDimension, 3) axes; the other diagonal entries stay
// 0 except m[15] = 1.
void kvrImageInfo::GetMatrixImageToPhysical(float* m) const {
  for (int i = 0; i < 16; ++i) m[i] = 0;
  m[15] = 1;
  const int d = iDimension < 3 ? iDimension : 3;
  for (int i = 0; i < d; ++i) m[i * 4 + i] = fSpacing[i];
}

// Grid-to-world times inverse spacing, taking spacing-scaled coordinates to world; with iDimension
// 2 the third diagonal of D stays 0, zeroing the third column of the result.
void kvrImageInfo::GetMatrixPhysicalToWorld(float* m) const {
  float D[16] = {0};
  D[15] = 1;
  const int d = iDimension < 3 ? iDimension : 3;
  for (int i = 0; i < d; ++i) D[i * 4 + i] = 1.0f / fSpacing[i];
  kvr::MultiplyMatrix(m, &fImageToWorldMatrix[0][0], D, 4);
}

// x varies fastest, S is the slice size and V the volume size; size (10, 20, 5, 2) and index 1234
// give x 4, y 3, z 1, t 1. Null output pointers are skipped.
void kvrImageInfo::IndexToGrid(int index, int* x, int* y, int* z, int* t) const {
  const std::int64_t S = static_cast<std::int64_t>(iSize[0]) * iSize[1];
  const std::int64_t V = S * iSize[2];
  if (iSize[0] == 0 || S == 0 || V == 0) {  // no grid (released image)
    if (x) *x = 0;
    if (y) *y = 0;
    if (z) *z = 0;
    if (t) *t = 0;
    return;
  }
  const std::int64_t i = index;
  if (x) *x = static_cast<int>(i % V % S % iSize[0]);
  if (y) *y = static_cast<int>(i % V % S / iSize[0]);
  if (z) *z = static_cast<int>(i % V / S);
  if (t) *t = static_cast<int>(i / V);
}

// All four grid coordinates, t included, go to ImageToWorld, so p needs four entries.
void kvrImageInfo::IndexToWorld(int index, float* p) const {
  int g[4];
  IndexToGrid(index, &g[0], &g[1], &g[2], &g[3]);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<float>(g[i]);
  ImageToWorld(p);
}

// Only the first iDimension entries (at most 4) are scaled; PhysicalToImage divides them back.
void kvrImageInfo::ImageToPhysical(float* p) const {
  const int d = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < d; ++i) p[i] *= fSpacing[i];
}

void kvrImageInfo::PhysicalToImage(float* p) const {
  const int d = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < d; ++i) p[i] /= fSpacing[i];
}

// Applies the rotation alone, with no spacing or translation, so a direction keeps its length.
void kvrImageInfo::ProjectPhysVectorToWorldCoordinate(float& x, float& y, float& z) const {
  const float(&r)[3][3] = fOrientationRotation;
  const float a = x, b = y, c = z;
  x = r[0][0] * a + r[0][1] * b + r[0][2] * c;
  y = r[1][0] * a + r[1][1] * b + r[1][2] * c;
  z = r[2][0] * a + r[2][1] * b + r[2][2] * c;
}

// The linear part of world-to-grid gives grid steps; multiplying by spacing turns them into
// physical lengths along the image axes, with no translation.
void kvrImageInfo::ProjectWorldVectorToPhysCoordinate(float& x, float& y, float& z) const {
  const float(&w)[4][4] = fWorldToImageMatrix;
  const float a = x, b = y, c = z;
  x = (w[0][0] * a + w[0][1] * b + w[0][2] * c) * fSpacing[0];
  y = (w[1][0] * a + w[1][1] * b + w[1][2] * c) * fSpacing[1];
  z = (w[2][0] * a + w[2][1] * b + w[2][2] * c) * fSpacing[2];
}

// Adding the translation makes v a point; it goes to grid, loses z and t, and comes back, so after
// the translation is removed v lies in the plane of the grid's x and y axes. Always true.
bool kvrImageInfo::Project3DWorldVectorTo2DPlane(float* v) const {
  const float tr[3] = {fImageToWorldMatrix[0][3], fImageToWorldMatrix[1][3], fImageToWorldMatrix[2][3]};
  float p[4] = {v[0] + tr[0], v[1] + tr[1], v[2] + tr[2], 0};
  WorldToImage(p);
  p[2] = 0;
  p[3] = 0;
  ImageToWorld(p);
  for (int i = 0; i < 3; ++i) v[i] = p[i] - tr[i];
  return true;
}

// p is a grid position; each axis up to iDimension must lie within half a pixel of the end pixel
// centres, so size 10 admits -0.5 to 9.5 inclusive.
bool kvrImageInfo::InsideImageWithSliceThickness(const float* p) const {
  const int d = iDimension < 4 ? iDimension : 4;
  for (int i = 0; i < d; ++i) {
    const double c = p[i];
    if (c < -0.5 || c > static_cast<double>(iSize[i]) - 0.5) return false;
  }
  return true;
}

// Writes (2rx+1)(2ry+1)(2rz+1) linear offsets on steps sx, sy, sz, with z outermost and x fastest;
// out must hold that many. Returns the count, or -1 for null out.
int kvrImageInfo::ConstructIndexOffsetCube(int rx, int ry, int rz, int sx, int sy, int sz, int* out) const {
  if (out == nullptr) return -1;
  int n = 0;
  for (int z = -rz; z <= rz; ++z)
    for (int y = -ry; y <= ry; ++y)
      for (int x = -rx; x <= rx; ++x) out[n++] = GridToIndex(sx * x, sy * y, sz * z, 0);
  return n;
}

// Radii in pixels truncate radius/spacing; an offset is kept when its physical distance is at most
// radius, so radius 0 gives only offset 0, and radius 2 at spacing 1 keeps 33.
int kvrImageInfo::ConstructIndexOffsetSphere(float radius, int* out) const {
  if (out == nullptr) return -1;
  const int rx = SaturatingInt(radius / fSpacing[0]);
  const int ry = SaturatingInt(radius / fSpacing[1]);
  const int rz = SaturatingInt(radius / fSpacing[2]);
  const float r2 = radius * radius;
  int n = 0;
  for (int z = -rz; z <= rz; ++z)
    for (int y = -ry; y <= ry; ++y)
      for (int x = -rx; x <= rx; ++x) {
        const float dx = x * fSpacing[0], dy = y * fSpacing[1], dz = z * fSpacing[2];
        if (r2 >= dx * dx + dy * dy + dz * dz) out[n++] = GridToIndex(x, y, z, 0);
      }
  return n;
}

// The same test in x and y only, on offsets within the slice.
int kvrImageInfo::ConstructIndexOffset2DCirc(float radius, int* out) const {
  if (out == nullptr) return -1;
  const int ry = SaturatingInt(radius / fSpacing[1]);
  const int rx = SaturatingInt(radius / fSpacing[0]);
  const float r2 = radius * radius;
  int n = 0;
  for (int y = -ry; y <= ry; ++y)
    for (int x = -rx; x <= rx; ++x) {
      const float dx = x * fSpacing[0], dy = y * fSpacing[1];
      if (r2 >= dx * dx + dy * dy) out[n++] = GridToIndex(x, y, 0, 0);
    }
  return n;
}

// The centre first, then the z, y and x neighbours, plus before minus.
int kvrImageInfo::ConstructIndexOffsetNeighbour(int* out) const {
  if (out == nullptr) return -1;
  out[0] = 0;
  out[1] = GridToIndex(0, 0, 1, 0);
  out[2] = GridToIndex(0, 0, -1, 0);
  out[3] = GridToIndex(0, 1, 0, 0);
  out[4] = GridToIndex(0, -1, 0, 0);
  out[5] = GridToIndex(1, 0, 0, 0);
  out[6] = GridToIndex(-1, 0, 0, 0);
  return 7;
}

// The centre, then the y and x neighbours, plus before minus.
int kvrImageInfo::ConstructIndexOffsetNeighbour2D(int* out) const {
  if (out == nullptr) return -1;
  out[0] = 0;
  out[1] = GridToIndex(0, 1, 0, 0);
  out[2] = GridToIndex(0, -1, 0, 0);
  out[3] = GridToIndex(1, 0, 0, 0);
  out[4] = GridToIndex(-1, 0, 0, 0);
  return 5;
}

// The type code of the row whose analyze value is code, or 0 when none matches.
short kvrImageInfo::Analyze_to_gipl_type(short code) {
  for (const TypeEntry& e : kTypeTable)
    if (e.analyze == code) return static_cast<short>(e.code);
  return 0;
}

// Negative values are not table codes, so they give 0 before the unsigned cast.
short kvrImageInfo::Gipl_to_analyze_type(short code) {
  if (code < 0) return 0;
  const TypeEntry* e = FindType(static_cast<unsigned short>(code));
  return e ? e->analyze : 0;
}

int kvrImageInfo::GetBytesOfDataType(unsigned short code) {
  const TypeEntry* e = FindType(code);
  return e ? e->bytes : 0;
}

bool kvrImageInfo::IsIntegerDataType(unsigned short code) {
  const TypeEntry* e = FindType(code);
  return e ? e->integer : false;
}

std::string kvrImageInfo::GetDataTypeName(unsigned short code) {
  const TypeEntry* e = FindType(code);
  return e ? e->name : "";
}
