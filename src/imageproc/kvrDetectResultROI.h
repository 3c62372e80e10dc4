#pragma once
// A detected region: six points p0 to p5 in world coordinates (mm), read from
// a "CBPLUS4" text file, and the derivations that turn two such point sets
// (one per image) into the centre, scaling and translation of an initial
// affine transformation and into a region of interest in voxel indices.
//
// "CBPLUS4" files follow the library's text-line rules (lines of at most 1023
// bytes, comments from '#', '%' or '?', empty content skipped). The first
// content line is the type "CBPLUS4"; the next six each begin with the x, y
// and z of one point (anything after the third number is ignored); further
// lines are ignored.
//
// Point blocks: the six points as 24 floats, point j at 4j to 4j+3 (x, y, z,
// t), with a count n (at most 4) of coordinates to use.

#include <string>

#include "kvrDetectResultBase.h"
#include "kvrImageInfo.h"

class kvrDetectResultROI : public kvrDetectResultBase {
 public:
  kvrDetectResultROI();
  // Copies keep their own point rows.
  kvrDetectResultROI(const kvrDetectResultROI& other);
  kvrDetectResultROI& operator=(const kvrDetectResultROI& other);
  ~kvrDetectResultROI() override {}

  // A null target receives a new region result. The region part is copied
  // only into a region result: another kind of target gives null, unchanged.
  kvrDetectResultBase* CloneTo(kvrDetectResultBase*& target) const override;
  // "_ROI_"
  std::string GetDetectResultType() const override;
  virtual int GetDetectResultROIType() const { return m_iRoiType; }
  // Reads a file whose type line is exactly "CBPLUS4"; the points and the
  // region type change only when the whole file was read.
  virtual bool ReadDetectResultROIFromFile(std::string fileName);

  // Reads a "CBPLUS4" file (type in any case) into six points of at least
  // three floats each; they are written only when all six were read. A point
  // line that does not begin with three finite numbers fails with an
  // "error: " line; the other failures are silent.
  static bool ReadCBPlusFourRoiFromFile(std::string fileName, float* p0, float* p1, float* p2, float* p3, float* p4,
                                        float* p5);
  // centre[i] = (p2 + p3 + p4 + p5)[i] / 2 - p0[i] for i < n: the midpoint of
  // p2 and p3 plus the midpoint of p4 and p5, minus p0.
  static bool InitAffineCenterUsingCBPlusFour(float* centre, float* points, int n);
  // Ratios of B's distances to A's: p2-p3 into scaling[0], p4-p5 into
  // scaling[1], p0-p1 into scaling[2]; an entry whose distances are not both
  // positive keeps its value.
  static bool InitAffineScalingUsingCBPlusFour(float* scaling, float* pointsA, float* pointsB, int n);
  // The centre of B minus the centre of A.
  static bool InitAffineTranslationUsingCBPlusFour(float* translation, float* pointsA, float* pointsB, int n);
  // Voxel bounds (four entries each) of the region in the grid of info: x and
  // y from p0 and p2 to p5, z from p0 and p1; then on every axis of the grid
  // each bound moves halfway toward the image border on its side. Bounds stay
  // within [0, size - 1].
  static bool InitAffineImageRoiUsingCBPlusFour(int* from, int* to, const kvrImageInfo* info, float* points, int n);

  int m_iRoiType;
  float m_fPoints[6][4];
  float* m_pPoints[6];
};
