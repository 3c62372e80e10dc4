#pragma once
// Geometry and storage description of one image: axes, voxel counts, spacing,
// the placement of the voxel grid in the world, the stored pixel type and the
// intensity rescale.
//
// Grid coordinates are continuous voxel indices (x, y, z, t) with voxel
// centres at whole numbers; world coordinates are millimetres on x, y, z and
// seconds on t. The orientation is held in several representations at once
// (quaternion, rotation with centre origin, grid-to-world and world-to-grid
// matrices); UpdateOrientationInfo rebuilds the others from the one named by
// its method:
//   -2  quaternion (fQf, fQb, fQc, fQd, fQx, fQy, fQz) with the spacing
//    1  spacing only: axis-aligned grid, voxel 0 at the world origin
//    2  fOrientationRotation, the centre origin fOrigin[0..2] and the spacing
//    3  fImageToWorldMatrix
//    0  none (fresh record); not accepted by UpdateOrientationInfo
// Time is never part of the matrices: it goes through fSpacing[3] and
// fOrigin[3] alone.

#include <cstdint>
#include <istream>
#include <string>

// Pixel type codes (numbered as in the GIPL format).
enum kvrDataTypeCode : unsigned short {
  KVR_TYPE_BINARY = 1,
  KVR_TYPE_CHAR = 7,
  KVR_TYPE_U_CHAR = 8,
  KVR_TYPE_SHORT = 15,
  KVR_TYPE_U_SHORT = 16,
  KVR_TYPE_U_INT = 31,
  KVR_TYPE_INT = 32,
  KVR_TYPE_FLOAT = 64,
  KVR_TYPE_DOUBLE = 65
};

class kvrImageInfo {
 public:
  kvrImageInfo();
  virtual ~kvrImageInfo();
  kvrImageInfo(const kvrImageInfo&) = default;
  kvrImageInfo& operator=(const kvrImageInfo&) = default;

  // ---- virtual operations --------------------------------------------------
  // Copy every field into *dst; a null dst receives a new record (owned by the
  // caller).
  virtual kvrImageInfo* CloneTo(kvrImageInfo*& dst) const;
  // Identity quaternion with zero offsets, matrices rebuilt, method 0.
  virtual void RemoveOrientationInfo();
  // Copies origin, rotation, quaternion, both matrices and the NIfTI-1 codes
  // and placement fields; the method only when
  // the own one is 0, the dimension only when the own one is outside 1..4.
  virtual bool CopyOrientationInfoFrom(const kvrImageInfo* src);
  virtual bool CopyIntensityRescaleInfoFrom(const kvrImageInfo* src);
  // CopyOrientationInfoFrom(src), then UpdateOrientationInfo(-2) in any case.
  virtual bool SetOrientationQuaternFrom(const kvrImageInfo* src);
  virtual void UpdateOrientationInfo(int method);
  // New spacing (four entries), sizes that cover the same extent; voxel 0
  // keeps its world position.
  virtual bool UpdateImageInfoUsingNewSpacing(const float* spacing);
  // Grow (positive) or crop (negative) the grid by per-axis margins before
  // voxel 0 (lower) and after the last voxel (upper), four entries each.
  virtual bool UpdateImageInfoByExtendRoi(const int* lower, const int* upper);
  virtual bool SameDimSizeSpacingAs(const kvrImageInfo* other) const;
  virtual bool SameOrientationAs(const kvrImageInfo* other) const;
  // extent[i] = spacing[i] * (size[i] - 1) for the axes below the dimension.
  virtual void GetExtent(float* extent) const;
  // World corners of the grid, ordered per axis (four entries each).
  virtual void GetExtent(float* low, float* high) const;
  virtual float GetVolumeOfPixel() const;
  // Product of the four sizes, in 64 bits.
  virtual std::int64_t GetNumberOfPixels() const;
  virtual void GetSizeUsingExtent(const float* extent, int* size) const;
  virtual void GetSizeUsingSpacing(const float* spacing, int* size) const;
  virtual std::string GetPrintString() const;
  // "#quaternion qf,qb,qc,qd,qx,qy,qz#" line followed by the seven values.
  virtual std::string GetPrintStringSimpleQuuatern() const;
  // Reads the block written by GetPrintStringSimpleQuuatern.
  virtual bool SetImageInfoSimpleQuaternFromStream(std::istream& in);
  // 4x4 row-major (16 floats): spacing on the diagonal.
  virtual void GetMatrixImageToPhysical(float* m) const;
  // 4x4 row-major (16 floats): grid-to-world matrix times diag(1/spacing).
  virtual void GetMatrixPhysicalToWorld(float* m) const;

  // ---- coordinate conversions (p holds four entries) ------------------------
  void ImageToWorld(float* p) const {
    const float x = p[0], y = p[1], z = p[2];
    p[0] = fImageToWorldMatrix[0][0] * x + fImageToWorldMatrix[0][1] * y +
           fImageToWorldMatrix[0][2] * z + fImageToWorldMatrix[0][3];
    p[1] = fImageToWorldMatrix[1][0] * x + fImageToWorldMatrix[1][1] * y +
           fImageToWorldMatrix[1][2] * z + fImageToWorldMatrix[1][3];
    p[2] = fImageToWorldMatrix[2][0] * x + fImageToWorldMatrix[2][1] * y +
           fImageToWorldMatrix[2][2] * z + fImageToWorldMatrix[2][3];
    if (iDimension >= 4 && fSpacing[3] != 0) p[3] = p[3] * fSpacing[3] + fOrigin[3];
  }
  void WorldToImage(float* p) const {
    const float x = p[0], y = p[1], z = p[2];
    p[0] = fWorldToImageMatrix[0][0] * x + fWorldToImageMatrix[0][1] * y +
           fWorldToImageMatrix[0][2] * z + fWorldToImageMatrix[0][3];
    p[1] = fWorldToImageMatrix[1][0] * x + fWorldToImageMatrix[1][1] * y +
           fWorldToImageMatrix[1][2] * z + fWorldToImageMatrix[1][3];
    p[2] = fWorldToImageMatrix[2][0] * x + fWorldToImageMatrix[2][1] * y +
           fWorldToImageMatrix[2][2] * z + fWorldToImageMatrix[2][3];
    if (iDimension >= 4 && fSpacing[3] != 0) p[3] = (p[3] - fOrigin[3]) / fSpacing[3];
  }
  void TemporalImageToWorld(float& t) const { t = t * fSpacing[3] + fOrigin[3]; }
  void TemporalWorldToImage(float& t) const { t = (t - fOrigin[3]) / fSpacing[3]; }

  // Linear index x + size0*(y + size1*(z + size2*t)); negative offsets give
  // negative (relative) indices.
  int GridToIndex(int x, int y, int z, int t) const {
    return static_cast<int>(
        x + static_cast<std::int64_t>(iSize[0]) *
                (y + static_cast<std::int64_t>(iSize[1]) *
                         (z + static_cast<std::int64_t>(iSize[2]) * t)));
  }
  // Any output pointer may be null.
  void IndexToGrid(int index, int* x, int* y, int* z, int* t) const;
  void IndexToWorld(int index, float* p) const;
  void ImageToPhysical(float* p) const;
  void PhysicalToImage(float* p) const;
  void ProjectPhysVectorToWorldCoordinate(float& x, float& y, float& z) const;
  void ProjectWorldVectorToPhysCoordinate(float& x, float& y, float& z) const;
  // Replaces v (four entries) by its component in the image's z-index plane.
  bool Project3DWorldVectorTo2DPlane(float* v) const;
  // Grid point within half a voxel of the grid on the axes below the dimension.
  bool InsideImageWithSliceThickness(const float* p) const;

  // ---- neighbourhood offsets (GridToIndex values relative to a centre) -------
  // Each returns the number of offsets written, or -1 for a null out.
  int ConstructIndexOffsetCube(int rx, int ry, int rz, int sx, int sy, int sz, int* out) const;
  int ConstructIndexOffsetSphere(float radius, int* out) const;
  int ConstructIndexOffset2DCirc(float radius, int* out) const;
  // centre, +z, -z, +y, -y, +x, -x
  int ConstructIndexOffsetNeighbour(int* out) const;
  // centre, +y, -y, +x, -x
  int ConstructIndexOffsetNeighbour2D(int* out) const;

  // ---- data-type table ------------------------------------------------------
  // Analyze 7.5 / NIfTI-1 datatype to pixel type code and back; 0 if unknown.
  static short Analyze_to_gipl_type(short code);
  static short Gipl_to_analyze_type(short code);
  // Bytes per stored pixel of a type code; 0 for code 1 and unknown codes.
  static int GetBytesOfDataType(unsigned short code);
  // True for the integer codes 7, 8, 15, 16, 31, 32.
  static bool IsIntegerDataType(unsigned short code);
  // Message name of a type code ("GIPL_SHORT", ...); empty when it has none.
  static std::string GetDataTypeName(unsigned short code);

  // ---- fields ---------------------------------------------------------------
  std::string strFileName;
  int iDimension;
  std::string strFileType;
  unsigned short usDataType;
  int iBytesPerPixel;
  int iOrientationMethod;
  float fSpacing[4];
  int iSize[4];
  // Entries 0-2: world position of the centre voxel ((size-1)/2 per axis);
  // entry 3: world time of frame 0.
  float fOrigin[4];
  // Row-major; column j is the world direction of grid axis j.
  float fOrientationRotation[3][3];
  float fQf;
  float fQb, fQc, fQd;
  float fQx, fQy, fQz;
  // Row-major homogeneous matrices: world = M * (x, y, z, 1).
  float fImageToWorldMatrix[4][4];
  float fWorldToImageMatrix[4][4];
  // What 16-bit pixels mean: value = pixel * fRescaleSlope + fRescaleIntercept
  // (slope 1, intercept 0 when they hold the values themselves).
  float fRescaleSlope;
  float fRescaleIntercept;
  // The NIfTI-1 qform and sform codes of the file the placement came from (0
  // where it had none, or was no NIfTI-1 file); the NIfTI-1 writer carries
  // them into the header it writes.
  int iQformCode;
  int iSformCode;
  // The NIfTI-1 time unit code of that file (0 for none): frame times
  // (fSpacing[3], fOrigin[3]) are in the file's own unit, which the NIfTI-1
  // writer states again (seconds when there is none).
  int iTimeUnits;

  // The placement fields of the NIfTI-1 header the grid was read from, as
  // read (lengths in mm), and the grid they gave: the NIfTI-1 writer writes
  // them again as they were while the record holds that grid, so that every
  // reader lays the image it writes where it lays that file (a file with
  // neither a qform nor an sform, one whose qform and sform differ, a sheared
  // sform). `kept` is false for a record of no such file.
  struct NiftiPlacement {
    bool kept = false;
    int qformCode = 0;
    int sformCode = 0;
    float quatern[3] = {0, 0, 0};  // quatern_b, _c, _d
    float qoffset[3] = {0, 0, 0};  // qoffset_x, _y, _z (mm)
    float qfac = 1;
    float pixdim[3] = {1, 1, 1};  // mm
    float srow[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};  // mm
    int size[3] = {1, 1, 1};
    float grid[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  };
  NiftiPlacement stNiftiPlacement;
  // Whether the grid was read from a GIPL file whose orientation matrix is
  // all zero: the file places the image nowhere (voxel 0 is put at the
  // origin on the world's axes here, elsewhere by other readers), as NIfTI-1
  // codes 0 say of a NIfTI-1 file.
  bool bGiplWithoutMatrix = false;

  // What the file the image was read from says of its values beyond the
  // grid: the pixel type it stores them in (a kvrDataTypeCode; 0 for an
  // image made otherwise), and for a NIfTI-1 file its intent code and the
  // grid axis its dim_info names as the slice axis (0-2; -1 for none). The
  // 16-bit reader that converts other types keeps them as read.
  struct FileValues {
    unsigned short dataType = 0;
    int intentCode = 0;
    int sliceAxis = -1;
  };
  FileValues stFileValues;

  // The value a pixel p means, and the (unrounded) pixel that means the value v.
  double PixelToValue(double p) const { return p * fRescaleSlope + fRescaleIntercept; }
  double ValueToPixel(double v) const {
    return fRescaleSlope != 0.0f ? (v - fRescaleIntercept) / fRescaleSlope : v - fRescaleIntercept;
  }

 private:
  void ComputeCentreOrigin();
  void RotationFromGridToWorld();
  void InverseFromGridToWorld();
  void QuaternFromGridToWorld();
};
