#pragma once
// The image: one owned, contiguous pixel buffer of T (x fastest, then y, z, t)
// and its geometry record kvrImageInfo, held by value. Used as
// kvrImageDataT<short> for intensity images and masks and kvrImageDataT<float>
// for derived images.
//
// Pixel (x, y, z, t) is buffer element
//   t * m_lVolumeSize + z * m_lSliceSize + y * size[0] + x.
// The plain accessors (GetPixelGreyscale, GetImageData, SetImageData,
// SetPixelByGreyscale) test neither the indices nor the buffer; the clamped,
// mirrored and inside-tested operations are the guarded alternatives.
//
// The class is final, so calls through a kvrImageDataT<T> pointer or reference
// are resolved statically by the compiler.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <type_traits>

#include "kvrImageInfo.h"
#include "kvrUtil.h"

template <class T>
class kvrImageDataT final {
 public:
  // The tolerance of the inside tests on t, in frames: a time is inside when
  // it lies within a thousandth of a frame of the first or last frame, however
  // the file counts time (the spatial axes take 0.001 * spacing, which frames
  // 2000 ms apart would stretch to two frames beyond each end).
  static constexpr float kTimeTolerance = 0.001f;

  kvrImageDataT() {
    m_ImageInfo.iDimension = 1;
    if (std::is_same<T, float>::value) {
      m_ImageInfo.usDataType = KVR_TYPE_FLOAT;
      m_ImageInfo.iBytesPerPixel = 4;
    } else {
      m_ImageInfo.usDataType = KVR_TYPE_SHORT;
      m_ImageInfo.iBytesPerPixel = static_cast<int>(sizeof(T));
    }
  }
  // Deep copies, as CloneTo.
  kvrImageDataT(const kvrImageDataT& other) : kvrImageDataT() {
    kvrImageDataT* self = this;
    other.CloneTo(self);
  }
  kvrImageDataT& operator=(const kvrImageDataT& other) {
    if (this != &other) {
      kvrImageDataT* self = this;
      other.CloneTo(self);
    }
    return *this;
  }

  // ---- creation ---------------------------------------------------------------
  // Gives the image `dim` axes (1 to 4) with the first `dim` sizes (each at
  // least 1) and spacings, the orientation of `info` rebuilt for the new grid,
  // and all pixels 0. The buffer is reused when the pixel count is unchanged.
  // Invalid sizes or a failed allocation give an "error: " line and false with
  // the image unchanged.
  virtual bool NewImage(int dim, const int* size, const float* spacing, const kvrImageInfo* info) {
    if (size == nullptr || spacing == nullptr) {
      std::cerr << "error: NewImage without size or spacing\n";
      return false;
    }
    int newSize[4];
    float newSpacing[4];
    std::int64_t n = 0;
    if (!CheckNewGrid(dim, size, spacing, newSize, newSpacing, n)) return false;
    // The source record may be this image's own: take a copy before resetting.
    kvrImageInfo source;
    const kvrImageInfo* src = info;
    if (info == &m_ImageInfo) {
      source = m_ImageInfo;
      src = &source;
    }
    if (GetNumberOfPixels() != n || n == 1) {
      T* buffer = new (std::nothrow) T[static_cast<std::size_t>(n)];
      if (buffer == nullptr) {
        std::cerr << "error: NewImage: cannot allocate " << n << " pixels\n";
        return false;
      }
      delete[] m_pImageData;
      m_pImageData = buffer;
      m_lBufferSize = n;
    }
    ResetGrid(dim, newSize, newSpacing);
    std::fill(m_pImageData, m_pImageData + n, T(0));
    m_ImageInfo.CopyOrientationInfoFrom(src);
    m_ImageInfo.UpdateOrientationInfo(-2);
    return true;
  }
  // A zero image with the grid of `info`.
  virtual bool NewImage(const kvrImageInfo* info) {
    if (info == nullptr) {
      std::cerr << "error: image info source is null in \n";
      return false;
    }
    return NewImage(info->iDimension, info->iSize, info->fSpacing, info);
  }
  // Adopts `data`, an array of T from array new holding the pixel count of
  // `info`; the image owns and releases it from now on. Passing the image's
  // current buffer keeps it. A null argument or an invalid grid gives an
  // "error: " line and false, and `data` stays the caller's.
  virtual bool NewImage(T* data, const kvrImageInfo* info) {
    if (data == nullptr || info == nullptr) {
      std::cerr << "error: NewImage with a null buffer or image info\n";
      return false;
    }
    const int dim = info->iDimension;
    int newSize[4];
    float newSpacing[4];
    std::int64_t n = 0;
    if (!CheckNewGrid(dim, info->iSize, info->fSpacing, newSize, newSpacing, n)) return false;
    kvrImageInfo source;
    const kvrImageInfo* src = info;
    if (info == &m_ImageInfo) {
      source = m_ImageInfo;
      src = &source;
    }
    if (data != m_pImageData) {
      delete[] m_pImageData;
      m_pImageData = data;
    }
    m_lBufferSize = n;
    ResetGrid(dim, newSize, newSpacing);
    m_ImageInfo.CopyOrientationInfoFrom(src);
    m_ImageInfo.UpdateOrientationInfo(-2);
    return true;
  }
  virtual void SetDataType(unsigned short code) { m_ImageInfo.usDataType = code; }
  virtual unsigned short GetDataType() const { return m_ImageInfo.usDataType; }

  virtual ~kvrImageDataT() { delete[] m_pImageData; }

  // ---- copies -----------------------------------------------------------------
  // Deep copy into dst (created when null; its buffer kept when the pixel count
  // fits). From an image without pixels the destination ends without pixels.
  virtual kvrImageDataT<T>* CloneTo(kvrImageDataT<T>*& dst) const {
    if (dst == nullptr) dst = new kvrImageDataT<T>();
    if (dst == this) return dst;
    if (m_pImageData != nullptr) {
      const std::int64_t n = GetNumberOfPixels();
      if (dst->GetNumberOfPixels() != n) {
        delete[] dst->m_pImageData;
        dst->m_pImageData = nullptr;
        dst->m_lBufferSize = 0;
      }
      if (dst->m_pImageData == nullptr) {
        dst->m_pImageData = new (std::nothrow) T[static_cast<std::size_t>(n)];
        dst->m_lBufferSize = dst->m_pImageData != nullptr ? n : 0;
      }
      if (dst->m_pImageData == nullptr)
        std::cerr << "error: CloneTo: cannot allocate " << n << " pixels\n";
      else
        std::copy(m_pImageData, m_pImageData + n, dst->m_pImageData);
    } else {
      delete[] dst->m_pImageData;
      dst->m_pImageData = nullptr;
      dst->m_lBufferSize = 0;
    }
    dst->m_ImageInfo = m_ImageInfo;
    dst->m_lSliceSize = m_lSliceSize;
    dst->m_lVolumeSize = m_lVolumeSize;
    for (int i = 0; i < 4; ++i) dst->m_fGreyCentre[i] = m_fGreyCentre[i];
    dst->m_sImageOrient = m_sImageOrient;
    dst->m_iExtensionFlag = m_iExtensionFlag;
    dst->m_lFileDistinctValues = m_lFileDistinctValues;
    dst->m_strStoredValueLoss = m_strStoredValueLoss;
    dst->m_strStoreWarning = m_strStoreWarning;
    dst->m_strStoreNote = m_strStoreNote;
    return dst;
  }
  virtual bool CloneFrom(const kvrImageDataT<T>* src) {
    if (src == nullptr) return false;
    kvrImageDataT<T>* self = this;
    src->CloneTo(self);
    return true;
  }

  // ---- pixel writing ----------------------------------------------------------
  // No bounds test; an image without pixels ends the process (status 1).
  virtual bool SetPixelByGreyscale(int x, int y, int z, int t, T value) {
    if (m_pImageData == nullptr) {
      std::cerr << "error: kvrImageData does not have m_pImageData for SetPixelByGreyscale \n";
      std::exit(1);
    }
    m_pImageData[Offset(x, y, z, t)] = value;
    return true;
  }

  // ---- clamped and mirrored reading (0 for an image without pixels) -----------
  virtual T GetPixelGreyscaleClosest(int x, int y, int z, int t) const {
    if (m_pImageData == nullptr) return T(0);
    const int* s = m_ImageInfo.iSize;
    return m_pImageData[Offset(Clamp(x, s[0]), Clamp(y, s[1]), Clamp(z, s[2]), Clamp(t, s[3]))];
  }
  virtual T GetPixelGreyscaleClosest(int x, int y, int z) const {
    if (m_pImageData == nullptr) return T(0);
    const int* s = m_ImageInfo.iSize;
    return m_pImageData[Offset(Clamp(x, s[0]), Clamp(y, s[1]), Clamp(z, s[2]), 0)];
  }
  virtual T GetPixelGreyscaleClosest(int x, int y) const { return GetPixelGreyscaleClosest(x, y, 0); }
  // Indices outside the grid are reflected back into it (-1 reads 1, size reads
  // size-2); on an axis of one voxel every index reads 0.
  virtual T GetPixelGreyscaleMirror(int x, int y, int z, int t) const {
    if (m_pImageData == nullptr) return T(0);
    const int* s = m_ImageInfo.iSize;
    return m_pImageData[Offset(Mirror(x, s[0]), Mirror(y, s[1]), Mirror(z, s[2]), Mirror(t, s[3]))];
  }

  // ---- plain reading (no tests) -------------------------------------------------
  virtual T GetPixelGreyscale(int x, int y) const {
    return m_pImageData[static_cast<std::int64_t>(y) * m_ImageInfo.iSize[0] + x];
  }
  virtual T GetPixelGreyscale(int x, int y, int z) const {
    return m_pImageData[z * m_lSliceSize + static_cast<std::int64_t>(y) * m_ImageInfo.iSize[0] + x];
  }
  virtual T GetPixelGreyscale(int x, int y, int z, int t) const { return m_pImageData[Offset(x, y, z, t)]; }
  // Nearest voxel (kvr::round on each coordinate), no bounds test.
  virtual T GetPixelGreyscale(float x, float y, float z, float t) const {
    return GetPixelGreyscale(kvr::round(x), kvr::round(y), kvr::round(z), kvr::round(t));
  }
  // Two, three or four indices by the dimension; any other dimension gives an
  // error line and 0.
  virtual T GetPixelGreyscale(const int* p) const {
    switch (GetDimension()) {
      case 2: return GetPixelGreyscale(p[0], p[1]);
      case 3: return GetPixelGreyscale(p[0], p[1], p[2]);
      case 4: return GetPixelGreyscale(p[0], p[1], p[2], p[3]);
      default:
        std::cerr << "dimension error:" << GetDimension() << "\n";
        return T(0);
    }
  }
  virtual T GetImageData(int i) const { return m_pImageData[i]; }
  virtual T* GetImageData() const { return m_pImageData; }
  virtual void SetImageData(int i, T value) { m_pImageData[i] = value; }
  // Largest / smallest pixel (0 for an image without pixels).
  virtual T GetPixelGreyscaleMax() const {
    const std::int64_t n = GetNumberOfPixels();
    if (n <= 0) return T(0);
    T v = m_pImageData[0];
    for (std::int64_t i = 1; i < n; ++i)
      if (m_pImageData[i] > v) v = m_pImageData[i];
    return v;
  }
  virtual T GetPixelGreyscaleMin() const {
    const std::int64_t n = GetNumberOfPixels();
    if (n <= 0) return T(0);
    T v = m_pImageData[0];
    for (std::int64_t i = 1; i < n; ++i)
      if (m_pImageData[i] < v) v = m_pImageData[i];
    return v;
  }

  // ---- geometry access -----------------------------------------------------------
  virtual int GetDimension() const { return m_ImageInfo.iDimension; }
  virtual void SetDimension(int dim) { m_ImageInfo.iDimension = dim; }
  virtual void GetImageSize(int& x, int& y, int& z, int& t) const {
    x = m_ImageInfo.iSize[0];
    y = m_ImageInfo.iSize[1];
    z = m_ImageInfo.iSize[2];
    t = m_ImageInfo.iSize[3];
  }
  // Pixels of the grid, 0 without a buffer; never more than the buffer holds
  // (a record replaced through SetImageInfo cannot claim more).
  virtual std::int64_t GetNumberOfPixels() const {
    if (m_pImageData == nullptr) return 0;
    return std::min(m_lVolumeSize * m_ImageInfo.iSize[3], m_lBufferSize);
  }
  virtual void GetImageSpacing(float& x, float& y, float& z, float& t) const {
    x = m_ImageInfo.fSpacing[0];
    y = m_ImageInfo.fSpacing[1];
    z = m_ImageInfo.fSpacing[2];
    t = m_ImageInfo.fSpacing[3];
  }
  virtual void GetImageExtent(float* extent) const { m_ImageInfo.GetExtent(extent); }
  virtual void GetImageExtent(float* low, float* high) const { m_ImageInfo.GetExtent(low, high); }
  // Frees the buffer; the sizes and strides become 0.
  virtual void ReleaseMem() {
    delete[] m_pImageData;
    m_pImageData = nullptr;
    m_lBufferSize = 0;
    for (int i = 0; i < 4; ++i) m_ImageInfo.iSize[i] = 0;
    m_lSliceSize = 0;
    m_lVolumeSize = 0;
  }
  virtual bool IsEmpty() const { return m_pImageData == nullptr; }

  // ---- grid / world conversion (four entries, in place) --------------------------
  virtual void ImageGridToWorldCoordinate(float* p) const { ImageToWorld(p); }
  virtual void WorldCoordinateToImageGrid(float* p) const { WorldToImage(p); }
  virtual void ImageToWorld(float* p) const { m_ImageInfo.ImageToWorld(p); }
  virtual void ImageToWorld(float& x, float& y, float& z, float& t) const {
    float p[4] = {x, y, z, t};
    m_ImageInfo.ImageToWorld(p);
    x = p[0];
    y = p[1];
    z = p[2];
    t = p[3];
  }
  virtual void WorldToImage(float* p) const { m_ImageInfo.WorldToImage(p); }
  virtual void WorldToImage(float& x, float& y, float& z, float& t) const {
    float p[4] = {x, y, z, t};
    m_ImageInfo.WorldToImage(p);
    x = p[0];
    y = p[1];
    z = p[2];
    t = p[3];
  }
  virtual void ExtentToImageSize(const float* extent, int* size) const {
    m_ImageInfo.GetSizeUsingExtent(extent, size);
  }
  virtual void GetImageSizeUsingExtent(const float* extent, int* size) const {
    m_ImageInfo.GetSizeUsingExtent(extent, size);
  }
  virtual void GetImageSizeUsingSpacing(const float* spacing, int* size) const {
    m_ImageInfo.GetSizeUsingSpacing(spacing, size);
  }

  // ---- inside tests (grid coordinates unless named World) ------------------------
  // Whether grid coordinate c lies on spatial axis `axis` of n voxels, within
  // `tolerance` beyond its first and last voxel centres. An axis of one voxel
  // (the normal of a single slice, the thickness of a slice cut across x or
  // y) holds what lies within half its voxel of the centre: a slice has a
  // thickness, and a point within half of it samples the slice.
  static bool OnSpatialAxis(float c, int n, float tolerance) {
    if (n == 1) return c >= -0.5f && c <= 0.5f;
    return c >= -tolerance && c - tolerance <= static_cast<float>(n - 1);
  }
  // Buffer present and 0 <= coordinate <= size-1 on all four axes (within
  // half a voxel on a spatial axis of one voxel).
  virtual bool InsideImage(float x, float y, float z, float t) const {
    if (m_pImageData == nullptr) return false;
    const int* s = m_ImageInfo.iSize;
    return OnSpatialAxis(x, s[0], 0.0f) && OnSpatialAxis(y, s[1], 0.0f) && OnSpatialAxis(z, s[2], 0.0f) && t >= 0 &&
           t <= static_cast<float>(s[3] - 1);
  }
  // As InsideImage, with a tolerance of 0.001 * spacing on each tested
  // spatial axis (half a voxel on an axis of one) and of kTimeTolerance
  // frame on t; only the axes below the dimension (2 to 4) are tested.
  virtual bool InsideImageSafe(float x, float y, float z, float t) const {
    if (m_pImageData == nullptr) return false;
    const float c[4] = {x, y, z, t};
    int axes = m_ImageInfo.iDimension;
    if (axes < 2 || axes > 4) axes = 0;
    for (int i = 0; i < axes; ++i) {
      if (i < 3 ? !OnSpatialAxis(c[i], m_ImageInfo.iSize[i], 0.001f * m_ImageInfo.fSpacing[i])
                : !(c[i] >= -kTimeTolerance && c[i] - kTimeTolerance <= static_cast<float>(m_ImageInfo.iSize[i] - 1)))
        return false;
    }
    return true;
  }
  virtual bool InsideImage(int x, int y, int z, int t) const {
    if (m_pImageData == nullptr) return false;
    const int* s = m_ImageInfo.iSize;
    return x >= 0 && x < s[0] && y >= 0 && y < s[1] && z >= 0 && z < s[2] && t >= 0 && t < s[3];
  }
  virtual void GetClosestPixelCoordinateWithinImage(float& x, float& y, float& z, float& t) const {
    float* c[4] = {&x, &y, &z, &t};
    for (int i = 0; i < 4; ++i) {
      const float hi = static_cast<float>(m_ImageInfo.iSize[i] - 1);
      if (*c[i] < 0) *c[i] = 0;
      if (*c[i] > hi) *c[i] = hi;
    }
  }
  // 0 <= p[i] <= size[i]-1 on the axes below the dimension (within half a
  // voxel on a spatial axis of one voxel); the buffer is not tested.
  virtual bool InsideImage(const float* p) const {
    const int d = std::min(m_ImageInfo.iDimension, 4);
    for (int i = 0; i < d; ++i)
      if (i < 3 ? !OnSpatialAxis(p[i], m_ImageInfo.iSize[i], 0.0f)
                : !(p[i] >= 0 && p[i] <= static_cast<float>(m_ImageInfo.iSize[i] - 1)))
        return false;
    return true;
  }
  virtual bool InsideImageWorld(float x, float y, float z, float t) const {
    float p[4] = {x, y, z, t};
    WorldToImage(p);
    return InsideImage(static_cast<const float*>(p));
  }
  virtual bool InsideImageWorld(const float* w) const {
    float p[4] = {w[0], w[1], w[2], w[3]};
    WorldToImage(p);
    return InsideImage(static_cast<const float*>(p));
  }

  // ---- intensity centre --------------------------------------------------------------
  // Intensity-weighted mean grid position, cached; recomputed when not yet
  // computed or when forced. False when the cache was kept or the image has no
  // pixels. 16-bit pixels weigh by the values they mean under the record's
  // rescale (value = pixel * slope + intercept).
  virtual bool ComputeGreyCentre(bool force) {
    if (m_fGreyCentre[0] != 1e20f && !force) return false;
    if (m_pImageData == nullptr || !GridFitsBuffer()) return false;
    // Products of a pixel and its index are formed in the pixel type's
    // arithmetic (widened for integers so that they cannot overflow).
    using Prod = typename std::conditional<std::is_integral<T>::value, long long, T>::type;
    const int dim = std::max(0, std::min(m_ImageInfo.iDimension, 4));
    const int* s = m_ImageInfo.iSize;
    long double sum[4] = {0, 0, 0, 0};
    long double w = 0;
    const T* p = m_pImageData;
    for (int t = 0; t < s[3]; ++t)
      for (int z = 0; z < s[2]; ++z)
        for (int y = 0; y < s[1]; ++y)
          for (int x = 0; x < s[0]; ++x) {
            const Prod v = static_cast<Prod>(*p++);
            const int idx[4] = {x, y, z, t};
            for (int i = 0; i < dim; ++i) sum[i] += static_cast<long double>(v * static_cast<Prod>(idx[i]));
            w += static_cast<long double>(v);
          }
    if (std::is_same<T, short>::value && !(m_ImageInfo.fRescaleSlope == 1.0f && m_ImageInfo.fRescaleIntercept == 0.0f)) {
      // The sums of values: slope times those of pixels, plus the intercept
      // times those of the indices (the count times the mean index).
      const long double slope = m_ImageInfo.fRescaleSlope, intercept = m_ImageInfo.fRescaleIntercept;
      const long double count = static_cast<long double>(s[0]) * s[1] * s[2] * s[3];
      for (int i = 0; i < dim; ++i) sum[i] = slope * sum[i] + intercept * count * (s[i] - 1) / 2;
      w = slope * w + intercept * count;
    }
    if (w != 0) {
      for (int i = 0; i < dim; ++i) m_fGreyCentre[i] = static_cast<float>(sum[i] / w);
    } else {
      if (glbVerboseOutput > 0)
        std::cerr << "warning: sum of image " << m_ImageInfo.strFileName << "grey level is zero\n";
      for (int i = 0; i < dim; ++i) m_fGreyCentre[i] = 0;
    }
    return true;
  }
  virtual void GetGreyCentre(float& x, float& y, float& z, float& t) const {
    x = m_fGreyCentre[0];
    y = m_fGreyCentre[1];
    z = m_fGreyCentre[2];
    t = m_fGreyCentre[3];
  }

  // ---- orientation and record transfer ----------------------------------------------
  // Takes the orientation of `info` and moves the grid so that a reference
  // voxel of both grids coincides in the world: mode 0 voxel 0, mode 1 the
  // centre voxels, mode 2 the last voxels. Pixels are not touched.
  virtual void SetImageOrientationInfo(const kvrImageInfo* info, int mode) {
    if (info == nullptr) return;
    const kvrImageInfo other = *info;  // info may be this image's own record
    m_ImageInfo.SetOrientationQuaternFrom(&other);
    float a[4] = {0, 0, 0, 0};
    float b[4] = {0, 0, 0, 0};
    const int od = std::max(0, std::min(other.iDimension, 4));
    for (int i = 0; i < od; ++i) {
      if (mode == 1) {
        a[i] = static_cast<float>((m_ImageInfo.iSize[i] - 1) / 2.0);
        b[i] = static_cast<float>((other.iSize[i] - 1) / 2.0);
      } else if (mode == 2) {
        a[i] = static_cast<float>(m_ImageInfo.iSize[i] - 1);
        b[i] = static_cast<float>(other.iSize[i] - 1);
      }
    }
    m_ImageInfo.ImageToWorld(a);
    other.ImageToWorld(b);
    for (int i = 0; i < std::min(od, 3); ++i) m_ImageInfo.fImageToWorldMatrix[i][3] += b[i] - a[i];
    m_ImageInfo.UpdateOrientationInfo(3);
  }
  virtual bool CopyIntensityRescaleInfoFrom(const kvrImageInfo* info) {
    return m_ImageInfo.CopyIntensityRescaleInfoFrom(info);
  }
  virtual void GetImageOrientationInfo(kvrImageInfo& info) const { info.CopyOrientationInfoFrom(&m_ImageInfo); }
  virtual bool ImageNvoxelDimensionSame(const kvrImageDataT<T>* other) const {
    if (other == nullptr) return false;
    return m_ImageInfo.SameDimSizeSpacingAs(&other->m_ImageInfo);
  }
  virtual void SetExtensionFlag(int flag) { m_iExtensionFlag = flag; }
  virtual int GetExtensionFlag() const { return m_iExtensionFlag; }
  // What the reader's conversion of the file's values into the pixels lost,
  // in words ("" when nothing), and how many distinct values the file held
  // (0 when not counted): a later check can then tell a file of one value
  // from one whose values the pixel type merged.
  void SetStoredValueLoss(std::int64_t fileDistinctValues, const std::string& description) {
    m_lFileDistinctValues = fileDistinctValues;
    m_strStoredValueLoss = description;
  }
  std::int64_t GetFileDistinctValues() const { return m_lFileDistinctValues; }
  const std::string& GetStoredValueLoss() const { return m_strStoredValueLoss; }
  // What the reader said of the file's values: the texts of "warning: " lines
  // (values lost beyond the 16-bit store's precision, a header's rescale that
  // gives none, non-finite voxels), each line after the name of the image,
  // and of a "note: " line (how a rescale holds them); "" when there is
  // nothing to say. The readers keep them here; whoever
  // reads the image prints them once, naming its role (kvr::ReportImageStore).
  void SetStoreReport(const std::string& warning, const std::string& note) {
    m_strStoreWarning = warning;
    m_strStoreNote = note;
  }
  const std::string& GetStoreWarning() const { return m_strStoreWarning; }
  const std::string& GetStoreNote() const { return m_strStoreNote; }
  virtual short GetImageOrient() const { return m_sImageOrient; }
  virtual void SetImageOrient(short value) { m_sImageOrient = value; }
  virtual void SetImageFilename(std::string name) { m_ImageInfo.strFileName = name; }
  virtual std::string GetImageFilename() const { return m_ImageInfo.strFileName; }
  // Copies the record into *info (error line for null).
  virtual void GetImageInfo(kvrImageInfo* info) const {
    if (info == nullptr) {
      std::cerr << "error: get image info\n";
      return;
    }
    m_ImageInfo.CloneTo(info);
  }
  // Replaces every field of the record by those of *info (null: nothing). The
  // pixels and strides are not touched.
  virtual void SetImageInfo(const kvrImageInfo* info) {
    if (info == nullptr) return;
    kvrImageInfo* own = &m_ImageInfo;
    info->CloneTo(own);
  }
  virtual void SetImageTimeSpacing(float t) { m_ImageInfo.fSpacing[3] = t; }
  // Each of the four entries whose magnitude exceeds 1e-20 replaces the
  // spacing on its axis; the matrices are not rebuilt.
  virtual bool SetImageSpacing(const float* spacing) {
    if (spacing == nullptr) return false;
    for (int i = 0; i < 4; ++i)
      if (kvr::abs(spacing[i]) > 1e-20f) m_ImageInfo.fSpacing[i] = spacing[i];
    return true;
  }

  // ---- non-virtual members -----------------------------------------------------------
  const kvrImageInfo* GetImageInfo() const { return &m_ImageInfo; }
  const float* GetImageSpacing() const { return m_ImageInfo.fSpacing; }
  const int* GetImageSize() const { return m_ImageInfo.iSize; }
  // Copies this image's pixel count from src (at most as many as src holds).
  void MemCopyImageDataFrom(const kvrImageDataT<T>* src) {
    if (src == nullptr) return;
    const std::int64_t n = std::min(GetNumberOfPixels(), src->GetNumberOfPixels());
    if (n > 0) std::copy(src->GetImageData(), src->GetImageData() + n, m_pImageData);
  }
  bool Is2DSlice() const { return m_ImageInfo.iSize[2] == 1; }
  // Gives the pixels, as they lie in the buffer, the grid of `info` (its
  // record replaces this one, the strides follow its sizes): a grid of the
  // same pixel count read in the same order, such as a slice whose single
  // voxel moves from one axis to another. False, nothing changed, for a grid
  // of another pixel count or without pixels.
  bool SetGridKeepingPixels(const kvrImageInfo& info) {
    const int* s = info.iSize;
    if (m_pImageData == nullptr || s[0] < 1 || s[1] < 1 || s[2] < 1 || s[3] < 1) return false;
    const std::int64_t slice = static_cast<std::int64_t>(s[0]) * s[1], volume = slice * s[2];
    if (volume * s[3] != m_lVolumeSize * m_ImageInfo.iSize[3] || volume * s[3] > m_lBufferSize) return false;
    SetImageInfo(&info);
    m_lSliceSize = slice;
    m_lVolumeSize = volume;
    m_fGreyCentre[0] = 1e20f;  // a grid position: computed again when asked for
    return true;
  }

  // Grows (positive margins) or crops (negative margins) the image by
  // lower[i] voxels before voxel 0 and upper[i] after the last voxel on each
  // of the four axes, keeping every old voxel at its world position. New
  // voxels get `value` when fill is set, else the nearest old pixel. A
  // single-slice image first gets `thickness` as its z spacing.
  bool ExtendRoi(const int* lower, const int* upper, bool fill, T value, float thickness) {
    if (lower == nullptr || upper == nullptr) return false;
    if (m_pImageData == nullptr || !GridFitsBuffer()) {
      std::cerr << "error: ExtendRoi on an image without pixels\n";
      return false;
    }
    kvrImageInfo r;
    GetImageInfo(&r);
    const bool singleSlice = Is2DSlice();
    if (singleSlice) {
      r.fSpacing[2] = thickness;
      r.UpdateOrientationInfo(-2);
      m_ImageInfo.fSpacing[2] = thickness;
      m_ImageInfo.UpdateOrientationInfo(-2);
    }
    int sx, sy, sz, st;
    GetImageSize(sx, sy, sz, st);
    const int old[4] = {sx, sy, sz, st};
    int n[4];
    for (int i = 0; i < 4; ++i) {
      const long long ni = static_cast<long long>(old[i]) + lower[i] + upper[i];
      if (ni < 1) {
        std::cerr << "warning: size of dimension " << i
                  << " will be less than 1 if ExtendROI, hence not action be applied\n";
        return false;
      }
      if (ni > INT_MAX) {
        std::cerr << "error: size of dimension " << i << " is too large for ExtendROI\n";
        return false;
      }
      n[i] = static_cast<int>(ni);
    }
    // The dimension follows the new sizes but never drops below the image's
    // own: a 3-D single-slice image cut to a region stays 3-D, so it still
    // pairs with the 3-D images it was registered against.
    int dim = 4;
    if (n[3] == 1) dim = (n[2] == 1) ? 2 : 3;
    dim = std::max(dim, m_ImageInfo.iDimension);
    float p[4] = {static_cast<float>(-lower[0]), static_cast<float>(-lower[1]),
                  static_cast<float>(-lower[2]), static_cast<float>(-lower[3])};
    ImageToWorld(p);
    for (int i = 0; i < 3; ++i) r.fImageToWorldMatrix[i][3] = p[i];
    r.UpdateOrientationInfo(3);
    if (glbVerboseOutput > 1)
      std::cout << "debug: \t resize " << n[0] << "x" << n[1] << "x" << n[2] << "x" << n[3] << "\n";
    kvrImageDataT<T> tmp;
    if (!tmp.NewImage(dim, n, r.fSpacing, &r)) return false;
    T* out = tmp.m_pImageData;
    for (int t = 0; t < n[3]; ++t)
      for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
          for (int x = 0; x < n[0]; ++x) {
            const int ox = x - lower[0], oy = y - lower[1], oz = z - lower[2], ot = t - lower[3];
            if (InsideImage(ox, oy, oz, ot))
              *out++ = GetPixelGreyscale(ox, oy, oz, ot);
            else if (fill)
              *out++ = value;
            else
              *out++ = GetPixelGreyscaleClosest(ox, oy, oz, ot);
          }
    if (!NewImage(dim, n, r.fSpacing, &r)) return false;
    if (singleSlice && dim == 2) {
      // NewImage resets the spacing of the axes beyond the dimension: keep the
      // slice thickness as the z spacing of a single-slice result.
      m_ImageInfo.fSpacing[2] = thickness;
      m_ImageInfo.UpdateOrientationInfo(-2);
    }
    std::copy(tmp.m_pImageData, tmp.m_pImageData + tmp.GetNumberOfPixels(), m_pImageData);
    return true;
  }

 protected:
  // Offset of pixel (x, y, z, t) in the buffer.
  std::int64_t Offset(int x, int y, int z, int t) const {
    return t * m_lVolumeSize + z * m_lSliceSize + static_cast<std::int64_t>(y) * m_ImageInfo.iSize[0] + x;
  }
  // True when the grid of the record lies within the buffer.
  bool GridFitsBuffer() const {
    const int* s = m_ImageInfo.iSize;
    if (s[0] < 0 || s[1] < 0 || s[2] < 0 || s[3] < 0) return false;
    return static_cast<std::int64_t>(s[0]) * s[1] * s[2] * s[3] <= m_lBufferSize &&
           m_lSliceSize == static_cast<std::int64_t>(s[0]) * s[1] && m_lVolumeSize == m_lSliceSize * s[2];
  }
  static int Clamp(int i, int size) { return i < 0 ? 0 : (i > size - 1 ? size - 1 : i); }
  // Reflection about both ends, period 2*(size-1); a single voxel reads 0.
  static int Mirror(int i, int size) {
    if (size <= 1) return 0;
    const long long period = 2LL * (size - 1);
    long long j = i < 0 ? -static_cast<long long>(i) : i;
    j %= period;
    if (j > size - 1) j = period - j;
    return static_cast<int>(j);
  }
  // Validates a new grid of dimension dim (1-4): every used axis at least one
  // voxel, at most INT_MAX pixels in all. Fills size and spacing (1 on unused
  // axes) and the pixel count n; false with an "error: " line otherwise.
  static bool CheckNewGrid(int dim, const int* size, const float* spacing, int* newSize, float* newSpacing,
                           std::int64_t& n) {
    if (dim < 1 || dim > 4) {
      std::cerr << "error: NewImage with unsupported dimension " << dim << "\n";
      return false;
    }
    n = 1;
    for (int i = 0; i < 4; ++i) {
      newSize[i] = 1;
      newSpacing[i] = 1.0f;
    }
    for (int i = 0; i < dim; ++i) {
      if (size[i] < 1) {
        std::cerr << "error: NewImage with size " << size[i] << " on axis " << i << "\n";
        return false;
      }
      newSize[i] = size[i];
      newSpacing[i] = spacing[i];
      n *= size[i];
      if (n > INT_MAX) {
        std::cerr << "error: NewImage: image too large (more than " << INT_MAX << " pixels)\n";
        return false;
      }
    }
    return true;
  }
  // Record reset for a new grid: steps shared by the creating operations.
  void ResetGrid(int dim, const int* size, const float* spacing) {
    for (int i = 0; i < 4; ++i) {
      m_ImageInfo.fSpacing[i] = 1.0f;
      m_ImageInfo.iSize[i] = 1;
      m_fGreyCentre[i] = 0;
    }
    m_fGreyCentre[0] = 1e20f;
    m_sImageOrient = 0;
    m_iExtensionFlag = 815;
    m_ImageInfo.iDimension = dim;
    for (int i = 0; i < dim; ++i) {
      m_ImageInfo.fSpacing[i] = spacing[i];
      m_ImageInfo.iSize[i] = size[i];
    }
    m_lSliceSize = static_cast<std::int64_t>(m_ImageInfo.iSize[0]) * m_ImageInfo.iSize[1];
    m_lVolumeSize = m_lSliceSize * m_ImageInfo.iSize[2];
  }

  T* m_pImageData = nullptr;
  std::int64_t m_lSliceSize = 1;
  std::int64_t m_lVolumeSize = 1;
  float m_fGreyCentre[4] = {1e20f, 0, 0, 0};
  kvrImageInfo m_ImageInfo;
  short m_sImageOrient = 0;
  int m_iExtensionFlag = 815;
  std::int64_t m_lFileDistinctValues = 0;
  std::string m_strStoredValueLoss;
  std::string m_strStoreWarning;
  std::string m_strStoreNote;

 private:
  std::int64_t m_lBufferSize = 0;  // pixels allocated in m_pImageData
};

// Compiled once, in the library (kvrImageDataT.cpp).
extern template class kvrImageDataT<short>;
extern template class kvrImageDataT<float>;
