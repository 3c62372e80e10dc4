/*
 * Reads six region points from a CBPLUS4 text file and derives affine starting values and a voxel
 * region from point blocks. ReadDetectResultROIFromFile checks the type line itself, then has
 * ReadCBPlusFourRoiFromFile reread the whole file and write through m_pPoints into m_fPoints. The
 * static Init functions read 24-float blocks with point j at offset 4j, using only the first n
 * coordinates of each point. The translation is built from two centre computations.
 */
#include "kvrDetectResultROI.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>

#include "kvrFileUtils.h"
#include "kvrMathUtils.h"
#include "kvrStringUtils.h"
#include "kvrTextUtils.h"
#include "kvrVectorUtils.h"

namespace {

const int kLineBytes = 1024;  // lines of at most 1023 bytes

// The first content line of the stream; false when the stream ends or fails
// before or while reading it (a type line without a line end included).
bool ReadTypeLine(std::istream& in, std::string& content) {
  char buffer[kLineBytes];
  if (!kvr::NextContentLine(content, buffer, kLineBytes, in)) return false;
  // Rejects a type line that ends the file without a line end, since no point line can follow it.
  return !in.eof() && !in.fail();
}

// Grid coordinate to int, truncated toward zero; NaN gives 0, values beyond
// int saturate.
int GridInt(float v) {
  // NaN is the only value unequal to itself.
  if (!(v == v)) return 0;
  // 2147483647.0f rounds to 2147483648.0f, so this catches every float too large for int;
  // -2147483648.0f is exactly INT_MIN.
  if (v >= 2147483647.0f) return INT_MAX;
  if (v <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(v);
}

// Needs size of at least 1; for example, v = 12 with size 10 gives 9, and v = -3 gives 0.
int ClampIndex(int v, int size) { return std::max(0, std::min(v, size - 1)); }

}  // namespace

kvrDetectResultROI::kvrDetectResultROI() : m_iRoiType(0) {
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 4; ++k) m_fPoints[j][k] = 0.0f;
    // Each row pointer refers to this object's own storage.
    m_pPoints[j] = m_fPoints[j];
  }
}

kvrDetectResultROI::kvrDetectResultROI(const kvrDetectResultROI& other) : kvrDetectResultROI() { *this = other; }

kvrDetectResultROI& kvrDetectResultROI::operator=(const kvrDetectResultROI& other) {
  m_pAttachedData = other.m_pAttachedData;
  m_iRoiType = other.m_iRoiType;
  // Only values are copied and the row pointers are left alone, so a copy never points into the
  // source's rows.
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 4; ++k) m_fPoints[j][k] = other.m_fPoints[j][k];
  return *this;
}

kvrDetectResultBase* kvrDetectResultROI::CloneTo(kvrDetectResultBase*& target) const {
  // The new result reaches the caller through target.
  if (target == nullptr) target = new kvrDetectResultROI();
  kvrDetectResultROI* roi = dynamic_cast<kvrDetectResultROI*>(target);
  if (roi == nullptr) return nullptr;
  if (roi != this) *roi = *this;
  return target;
}

std::string kvrDetectResultROI::GetDetectResultType() const { return "_ROI_"; }

bool kvrDetectResultROI::ReadDetectResultROIFromFile(std::string fileName) {
  std::string type;
  {
    if (!kvr::CheckRegularFile(fileName)) return false;
    std::ifstream in(fileName.c_str());
    if (!in.is_open()) {
      std::cerr << "error: Open detect result roi file: " << fileName << " failed!\n";
      return false;
    }
    // The stream closes at the end of this block, before the reader below opens the file again.
    if (!ReadTypeLine(in, type)) return false;
  }
  // This is an exact match, while the reader below upper-cases the type, so a lower-case type line
  // fails here.
  if (type != "CBPLUS4") {
    std::cerr << "error: detect result roi type of " << fileName
              << " is not implemented yet (only CBPLUS4 is read)\n";
    return false;
  }
  if (!ReadCBPlusFourRoiFromFile(fileName, m_pPoints[0], m_pPoints[1], m_pPoints[2], m_pPoints[3], m_pPoints[4],
                                 m_pPoints[5]))
    return false;
  m_iRoiType = 1;
  return true;
}

bool kvrDetectResultROI::ReadCBPlusFourRoiFromFile(std::string fileName, float* p0, float* p1, float* p2, float* p3,
                                                   float* p4, float* p5) {
  float* out[6] = {p0, p1, p2, p3, p4, p5};
  for (float* p : out)
    if (p == nullptr) return false;
  if (!kvr::CheckRegularFile(fileName)) return false;
  std::ifstream in(fileName.c_str());
  if (!in.is_open()) {
    std::cerr << "error: Open detect result CBPlusFour roi file: " << fileName << " failed!\n";
    return false;
  }
  std::string content;
  if (!ReadTypeLine(in, content)) return false;
  kvr::case_upper(content);
  if (content != "CBPLUS4") return false;
  // Points are staged here, so a failure on any line leaves p0 to p5 unchanged.
  float points[6][3];
  char buffer[kLineBytes];
  for (int j = 0; j < 6; ++j) {
    // The last point line may end the file without a line end.
    if (!kvr::NextContentLine(content, buffer, kLineBytes, in) || in.fail()) return false;
    // Three numbers; whatever follows the third is ignored.
    if (!kvr::ParseLeadingFloats(content, points[j], 3)) {
      kvr::ReportNumberLine(fileName, "point line " + std::to_string(j + 1), content, "three finite numbers");
      return false;
    }
  }
  for (int j = 0; j < 6; ++j)
    for (int k = 0; k < 3; ++k) out[j][k] = points[j][k];
  return true;
}

bool kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(float* centre, float* points, int n) {
  if (n > 4 || centre == nullptr || points == nullptr) return false;
  const float* p = points;
  for (int i = 0; i < n; ++i) {
    const float sum = p[8 + i] + p[12 + i] + p[16 + i] + p[20 + i];
    // For example, p2 to p5 at x = 0, 2, 4 and 6 sum to 12, which halves to 6, the sum of the
    // midpoints 1 and 5; with p0 at x = 1 the centre is 5.
    centre[i] = sum / 2 - p[i];
  }
  return true;
}

bool kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(float* scaling, float* pointsA, float* pointsB, int n) {
  if (n > 4 || scaling == nullptr || pointsA == nullptr || pointsB == nullptr) return false;
  const int pairs[3][2] = {{2, 3}, {4, 5}, {0, 1}};
  for (int e = 0; e < 3; ++e) {
    const int j = pairs[e][0], k = pairs[e][1];
    const float da = kvr::VectorOP_Distance(pointsA + 4 * j, pointsA + 4 * k, n);
    const float db = kvr::VectorOP_Distance(pointsB + 4 * j, pointsB + 4 * k, n);
    // For example, p2-p3 measuring 10 mm in A and 15 mm in B gives scaling[0] = 1.5.
    if (da > 0 && db > 0) scaling[e] = db / da;
  }
  return true;
}

bool kvrDetectResultROI::InitAffineTranslationUsingCBPlusFour(float* translation, float* pointsA, float* pointsB,
                                                              int n) {
  if (n > 4 || translation == nullptr || pointsA == nullptr || pointsB == nullptr) return false;
  float ca[4] = {0, 0, 0, 0}, cb[4] = {0, 0, 0, 0};
  // The return values are not checked, because the tests above already cover the preconditions of
  // both calls.
  InitAffineCenterUsingCBPlusFour(ca, pointsA, n);
  InitAffineCenterUsingCBPlusFour(cb, pointsB, n);
  for (int i = 0; i < n; ++i) translation[i] = cb[i] - ca[i];
  return true;
}

bool kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(int* from, int* to, const kvrImageInfo* info,
                                                           float* points, int n) {
  if (n > 4 || from == nullptr || to == nullptr || info == nullptr || points == nullptr) return false;
  float g[6][4];
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 4; ++k) g[j][k] = points[4 * j + k];
    // Works on the copy g, so the caller's points stay in world mm.
    info->WorldToImage(g[j]);
  }
  // Seeds all n bounds from p0; x and y then widen over p2 to p5, z is reset below from p0 and p1,
  // and a fourth axis keeps p0's value.
  for (int k = 0; k < n; ++k) from[k] = to[k] = GridInt(g[0][k]);
  for (int j = 2; j <= 5; ++j) {
    from[0] = std::min(from[0], GridInt(g[j][0]));
    from[1] = std::min(from[1], GridInt(g[j][1]));
    to[0] = std::max(to[0], GridInt(g[j][0]));
    to[1] = std::max(to[1], GridInt(g[j][1]));
  }
  // When p0 lies beyond p1 in z, the region runs from p1 to the last slice; otherwise it runs from
  // slice 0 to p1.
  if (g[0][2] > g[1][2]) {
    from[2] = GridInt(g[1][2]);
    to[2] = info->iSize[2] - 1;
  } else {
    from[2] = 0;
    to[2] = GridInt(g[1][2]);
  }
  // Axes at or beyond iDimension keep their unclamped bounds.
  const int dim = std::max(0, std::min(info->iDimension, 4));
  for (int a = 0; a < dim; ++a) {
    const int size = std::max(1, info->iSize[a]);
    if (to[a] < from[a]) kvr::ExchangeTwoValues(from[a], to[a]);
    from[a] = ClampIndex(from[a], size);
    to[a] = ClampIndex(to[a], size);
    from[a] = from[a] / 2;
    // from halves toward 0, and to moves halfway toward size - 1: size 100, from 40 and to 60 give
    // 20 and 79 (160 - 1 = 159, halved). The 64-bit sum cannot overflow.
    to[a] = static_cast<int>((static_cast<std::int64_t>(to[a]) + size - 1) / 2);
  }
  return true;
}
