#pragma once
// GIPL image files (".gipl": a 256-byte header followed by the raw pixels,
// read in either byte order, written big-endian) and Analyze 7.5 image pairs
// (".hdr" + ".img", read only) for kvrImageDataT<T>, T = short or float. A
// pair whose header is NIfTI-1 (magic "ni1") is read by the NIfTI-1 reader,
// with its qform or sform, as nibabel and ITK read it.
//
// Header sizes are multiplied in 64 bits and refused when they overflow; a
// file shorter than its header announces is refused before any pixel buffer is
// allocated. Stored pixels of another type of the same size (unsigned 16-bit
// into short, 32-bit integers into float) are converted by value, saturating,
// never by reinterpreting their bits; unsigned 16-bit values above 32767 are
// held exactly through a rescale that the record keeps (value = pixel *
// slope + intercept, 0 on pixel -32768). The format has no rescale field: a 16-bit image whose record
// holds one is written as its values when they are whole numbers that fit the
// stored type, and refused otherwise (NIfTI-1 keeps such an image).

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>
#include <string>
#include <type_traits>

#include "kvrImageDataT.h"
#include "kvrImageFileUtils.h"
#include "kvrImageInfo.h"
#include "kvrImageNiftiT.h"
#include "kvrUtil.h"

template <class T>
class kvrImageGiplT {
  static_assert(std::is_same<T, short>::value || std::is_same<T, float>::value,
                "GIPL images hold 16-bit or float pixels");

 public:
  static constexpr std::uint32_t kMagic = 719555000u;
  static constexpr std::uint32_t kMagicOther = 4026526128u;
  static constexpr int kHeaderBytes = 256;
  static constexpr int kAnalyzeHeaderBytes = 348;

  // Reads a GIPL file, or an Analyze pair for names with the extension "hdr"
  // or "img", replacing the image's pixels and geometry.
  static bool OpenImage(kvrImageDataT<T>* image, std::string name) {
    const std::string ext = kvr::GetExtension(name);
    if (image == nullptr) {
      std::cerr << "error: Open Image:" << name << " Failed: no image to read into\n";
      return false;
    }
    if (ext == "hdr" || ext == "img") return ReadAnalyze(name, image, true) >= 0;

    unsigned char h[kHeaderBytes];
    File f = OpenWithHeader(name, h);
    if (!f) return false;
    kvrImageInfo info;
    bool swap = false;
    if (!ParseHeader(h, name, info, swap)) return false;
    const short orient = kvr::ReadField<std::int16_t>(h + 186, swap);
    const int flag = kvr::ReadField<std::int32_t>(h + 244, swap);

    const int psize = kvrImageInfo::GetBytesOfDataType(info.usDataType);
    if (psize == 0) {
      image->ReleaseMem();
      std::cerr << "error: Open Image:" << name << " failed because unrecoginised data type !\n";
      return false;
    }
    // 8-bit values (GIPL types 7 and 8, signed and unsigned char) are held
    // by value, exactly, in either reader's pixels; the record keeps the
    // file's type (stFileValues: a colour picture stores 8 bits) and takes
    // the pixels' own.
    const bool widened = psize == 1 && (info.usDataType == KVR_TYPE_CHAR || info.usDataType == KVR_TYPE_U_CHAR);
    if (psize != static_cast<int>(sizeof(T)) && !widened) {
      image->ReleaseMem();
      std::cerr << "error: Open Image:" << name
                << " failed because unmatched data type from image file and the gipltemplate reader !\n";
      return false;
    }
    const std::int64_t sizes[4] = {info.iSize[0], info.iSize[1], info.iSize[2], info.iSize[3]};
    std::int64_t n = 0;
    if (!kvr::CheckedProduct(sizes, 4, INT_MAX, n)) {
      image->ReleaseMem();
      std::cerr << "error: Open Image:" << name << " failed because its size overflows\n";
      return false;
    }
    const std::int64_t fileSize = kvr::RegularFileSize(name);
    if (fileSize < kHeaderBytes || (fileSize - kHeaderBytes) / psize < n) {
      image->ReleaseMem();
      std::cerr << "error: Open Image:" << name << " Failed because the image raw data size inconsistent with Header!\n";
      return false;
    }
    const unsigned short stored = info.usDataType;
    if (widened) {
      info.usDataType = image->GetDataType();
      info.iBytesPerPixel = static_cast<int>(sizeof(T));
    }
    if (!image->NewImage(info.iDimension, info.iSize, info.fSpacing, &info)) {
      image->ReleaseMem();
      return false;
    }
    image->SetImageInfo(&info);
    image->SetImageOrient(orient);
    image->SetExtensionFlag(flag);

    T* buffer = image->GetImageData();
    if (widened) {
      // One byte a value: nothing to swap.
      std::vector<unsigned char> bytes;
      try {
        bytes.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(psize));
      } catch (const std::bad_alloc&) {
        std::cerr << "error: Open Image:" << name << " failed: cannot allocate " << n << " pixels\n";
        image->ReleaseMem();
        return false;
      }
      if (std::fread(bytes.data(), static_cast<std::size_t>(psize), static_cast<std::size_t>(n), f.get()) !=
          static_cast<std::size_t>(n)) {
        std::cerr << "error: read gipl file error when reading graylevel data\n";
        image->ReleaseMem();
        return false;
      }
      kvr::DispatchDataType(stored, [&](auto tag) {
        using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
        kvr::ConvertStoredToPixels<S>(bytes.data(), buffer, n);
      });
    } else {
      if (std::fread(buffer, sizeof(T), static_cast<std::size_t>(n), f.get()) != static_cast<std::size_t>(n)) {
        std::cerr << "error: read gipl file error when reading graylevel data\n";
        image->ReleaseMem();
        return false;
      }
      if (swap) kvr::SwapBlock(buffer, n, sizeof(T));
      ToPixelsInPlace(info.usDataType, buffer, n, image);
    }
    if (glbVerboseOutput > 0) std::cout << "success: open image " << name << " !\n";
    return true;
  }

  // The thickness of a single slice given by a full orientation matrix `m`
  // (three rows of four; its columns are the grid's axes), by
  // kvr::UseSingleSliceColumn: an axis of one voxel whose column is 0, not a
  // number, infinite or negligible beside the other two gives no thickness,
  // as such a pixel size gives none, and is set to 1 mm along the normal of
  // the other two; the warning lines for the file `name` are returned, ""
  // when nothing changed. A matrix whose first two or third row is 0 (no
  // full matrix: none, or two axes as directions, the third their normal) is
  // left as it is.
  static std::string UseSingleSliceMatrixAxis(float* m, const int* size, const std::string& name) {
    const bool full = !(m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 0 && m[5] == 0) &&
                      !(m[8] == 0 && m[9] == 0 && m[10] == 0);
    std::string warnings;
    if (!full) return warnings;
    for (int c = 0; c < 3; ++c) {
      if (size[c] > 1) continue;
      double col[3][3];
      for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r) col[k][r] = m[4 * r + k];
      const std::string warning = kvr::UseSingleSliceColumn(col, c, name, "orientation matrix");
      if (warning.empty()) continue;
      warnings += warning;
      for (int r = 0; r < 3; ++r) m[4 * r + c] = static_cast<float>(col[c][r]);
    }
    return warnings;
  }

  // Reads and checks the header into `info` without touching any image. With
  // `print` and a verbosity above 0 the data type is checked and the record
  // printed. Analyze names fill `info` from the ".hdr" file.
  static bool ReadHeader(kvrImageInfo& info, std::string name, bool print) {
    const std::string ext = kvr::GetExtension(name);
    if (ext == "hdr" || ext == "img") {
      const std::string header = kvr::Nifti1PairHeader(name);
      if (!header.empty()) {
        if (!kvrImageNiftiT<T>::ReadImageInfo(info, header)) return false;
        if (print && glbVerboseOutput > 0)
          std::cout << info.GetPrintString() << "success: check header over !\n";
        return true;
      }
      AnalyzeHeader a;
      if (!ReadAnalyzeHeader(name, a)) return false;
      info = a.record;
      if (print && glbVerboseOutput > 0)
        std::cout << info.GetPrintString() << "success: check header over !\n";
      return true;
    }
    unsigned char h[kHeaderBytes];
    if (!OpenWithHeader(name, h)) return false;
    bool swap = false;
    if (!ParseHeader(h, name, info, swap)) return false;
    if (print && glbVerboseOutput > 0) {
      const std::string typeName = kvrImageInfo::GetDataTypeName(info.usDataType);
      if (typeName.empty()) {
        std::cerr << "error: unrecognized data type !\n";
        return false;
      }
      if (info.usDataType == KVR_TYPE_DOUBLE)
        std::cout << "success: image data type GIPL_DOUBLE (long double 64bits) \n";
      else
        std::cout << "success: image data type " << typeName << "\n";
      std::cout << info.GetPrintString() << "success: check header over !\n";
    }
    return true;
  }

  // Writes the image as a big-endian GIPL file under exactly `name` with the
  // data-type code `code`, whose pixel size must be sizeof(T). The pixel
  // values are stored unchanged (the format has no rescale); a code of another
  // type of the same size stores them converted by value. False, with an error
  // line, when the file could not be written completely.
  static bool SaveImage(const kvrImageDataT<T>* image, unsigned short code, std::string name) {
    if (code == 0 || code > 65) {
      std::cerr << "set idatatype before save image\n";
      return false;
    }
    const int psize = kvrImageInfo::GetBytesOfDataType(code);
    if (psize == 0) {
      std::cerr << "Error: unrecognized image data type\n";
      return false;
    }
    if (glbVerboseOutput > 0) {
      if (code == KVR_TYPE_DOUBLE)
        std::cout << "success: image data type GIPL_DOUBLE (long double 64bits)\n";
      else
        std::cout << "success: image data type " << kvrImageInfo::GetDataTypeName(code) << "\n";
    }
    if (psize != static_cast<int>(sizeof(T))) {
      std::cerr << "error: unmatched data type from image and saving type !\n";
      return false;
    }
    if (image == nullptr || image->IsEmpty()) {
      std::cerr << "error: Save image " << name << " failed: the image has no pixels\n";
      return false;
    }
    int sx, sy, sz, st;
    image->GetImageSize(sx, sy, sz, st);
    const int size[4] = {sx, sy, sz, st};
    for (int i = 0; i < 4; ++i) {
      if (size[i] < 1 || size[i] > 65535) {
        std::cerr << "error: Save image " << name << " failed: size " << size[i] << " on axis " << i
                  << " does not fit a GIPL header\n";
        return false;
      }
    }
    if (kvr::SingularGrid(*image->GetImageInfo()) || !kvr::FiniteGrid(*image->GetImageInfo())) {
      std::cerr << "error: Save image " << name
                << " failed: its orientation is singular or not finite, which no reader takes back\n";
      return false;
    }
    const std::string far = kvr::FarGridFault(*image->GetImageInfo());
    if (!far.empty()) {
      std::cerr << "error: Save image " << name << " failed: " << far << ", which no reader takes back\n";
      return false;
    }
    const std::int64_t n = image->GetNumberOfPixels();

    const std::string temporary = kvr::TemporarySiblingName(name);
    File f(std::fopen(temporary.c_str(), "wb"));
    if (!f) {
      std::cerr << "error: Open File " << name << " as gipl file name Failed!\n";
      return false;
    }
    if (glbVerboseOutput >= 2) std::cout << "debug: save image volume" << n;

    const bool swap = kvr::IsLittleEndianMachine();
    unsigned char h[kHeaderBytes];
    std::memset(h, 0, sizeof(h));
    for (int i = 0; i < 4; ++i) kvr::WriteField<std::uint16_t>(h + 2 * i, static_cast<std::uint16_t>(size[i]), swap);
    kvr::WriteField<std::uint16_t>(h + 8, code, swap);
    float sp[4];
    image->GetImageSpacing(sp[0], sp[1], sp[2], sp[3]);
    for (int i = 0; i < 4; ++i) kvr::WriteField<float>(h + 10 + 4 * i, sp[i], swap);
    const kvrImageInfo* info = image->GetImageInfo();
    float m[12];
    const auto& G = info->fImageToWorldMatrix;
    const auto& R = info->fOrientationRotation;
    if (kvr::DeterminentMatrix3D(&G[0][0], 4) > 0) {
      const float r[12] = {R[0][0], R[1][0], R[2][0], 0, R[0][1], R[1][1], R[2][1], 0, 0, 0, 0, 0};
      std::memcpy(m, r, sizeof(m));
    } else {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) m[4 * r + c] = G[r][c];
    }
    for (int i = 0; i < 12; ++i) kvr::WriteField<float>(h + 106 + 4 * i, m[i], swap);
    kvr::WriteField<std::int16_t>(h + 186, image->GetImageOrient(), swap);
    {
      // The smallest and largest value, as written (see below).
      const kvrImageInfo* r = image->GetImageInfo();
      const bool scaled = std::is_same<T, short>::value && !(r->fRescaleSlope == 1.0f && r->fRescaleIntercept == 0.0f) &&
                          r->fRescaleSlope != 0.0f && std::isfinite(r->fRescaleSlope) &&
                          std::isfinite(r->fRescaleIntercept);
      double low = static_cast<double>(image->GetPixelGreyscaleMin());
      double high = static_cast<double>(image->GetPixelGreyscaleMax());
      if (scaled) {
        low = low * r->fRescaleSlope + r->fRescaleIntercept;
        high = high * r->fRescaleSlope + r->fRescaleIntercept;
        if (low > high) std::swap(low, high);
      }
      kvr::WriteField<double>(h + 188, low, swap);
      kvr::WriteField<double>(h + 196, high, swap);
    }
    for (int i = 0; i < 4; ++i) kvr::WriteField<double>(h + 204 + 8 * i, static_cast<double>(info->fOrigin[i]), swap);
    kvr::WriteField<std::int32_t>(h + 244, image->GetExtensionFlag(), swap);
    kvr::WriteField<std::uint32_t>(h + 252, kMagic, swap);

    // One converted, big-endian copy of the pixels.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<std::size_t>(n) * sizeof(T)]);
    if (!buffer) {
      std::cerr << "error: Save image " << name << " failed: cannot allocate " << n << " pixels\n";
      f.reset();
      if (temporary != name) std::remove(temporary.c_str());
      return false;
    }
    if (glbVerboseOutput >= 2) std::cout << "debug: starting check swap " << n;
    const T* px = image->GetImageData();
    unsigned char* out = buffer.get();
    std::int64_t altered = 0;
    // 16-bit pixels held through a rescale are written as the values they
    // mean, which must then be whole numbers that the stored type holds.
    const long double slope = info->fRescaleSlope, inter = info->fRescaleIntercept;
    const bool rescaled = std::is_same<T, short>::value && !(slope == 1 && inter == 0) && slope != 0 &&
                          std::isfinite(slope) && std::isfinite(inter);
    bool unfit = false;
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      if constexpr (sizeof(S) == sizeof(T)) {
        for (std::int64_t i = 0; i < n && !unfit; ++i) {
          S s;
          if (rescaled) {
            const long double v = static_cast<long double>(px[i]) * slope + inter;
            s = kvr::SaturateRound<S>(v);
            unfit = static_cast<long double>(s) != v;
          } else {
            s = kvr::SaturateRound<S>(px[i]);
            if (kvr::StoredValueDiffers(s, px[i])) ++altered;
          }
          kvr::WriteField<S>(out + i * static_cast<std::int64_t>(sizeof(S)), s, swap);
        }
      }
    });
    if (unfit) {
      std::cerr << "error: Save image " << name << " failed: its pixels hold values through the rescale value = "
                << "pixel * " << kvr::FormatC("%.7g", static_cast<double>(slope)) << " + "
                << kvr::FormatC("%.7g", static_cast<double>(inter)) << ", which are not whole numbers of the type "
                << kvrImageInfo::GetDataTypeName(code)
                << ", and GIPL has no rescale field: save it as NIfTI-1 (.nii or .nii.gz)\n";
      f.reset();
      if (temporary != name) std::remove(temporary.c_str());
      return false;
    }
    kvr::WarnAlteredPixels(name, code, altered, n);
    if (glbVerboseOutput >= 2) std::cout << "debug: starting writing to file\n";
    bool ok = std::fwrite(h, 1, kHeaderBytes, f.get()) == static_cast<std::size_t>(kHeaderBytes) &&
              std::fwrite(out, sizeof(T), static_cast<std::size_t>(n), f.get()) == static_cast<std::size_t>(n);
    if (std::fclose(f.release()) != 0) ok = false;
    return kvr::FinishImageSave(ok, temporary, name, glbVerboseOutput);
  }

  // Reads the Analyze 7.5 pair stem.hdr / stem.img (stem = `name` without its
  // extension). Returns -1 on failure, 1 when only the header was asked for
  // (`readPixels` false) and 0 when the pixels were read too. File rows are in
  // the opposite y order to the image. On failure the image is left as it was.
  // A pair with a NIfTI-1 header is read as NIfTI-1 (ReadNifti1Pair).
  static int ReadAnalyze(std::string name, kvrImageDataT<T>* image, bool readPixels) {
    if (image == nullptr) {
      std::cerr << "error: Open Image:" << name << " failed: no image to read into\n";
      return -1;
    }
    // Any extension names the pair (its ".hdr" file is looked at).
    const std::string header = kvr::Nifti1PairHeader(kvr::PairHeaderName(name));
    if (!header.empty()) return ReadNifti1Pair(name, header, image, readPixels);
    AnalyzeHeader a;
    if (!ReadAnalyzeHeader(name, a)) return -1;
    const std::string imgName = kvr::GetFileNameNoExtension(name) + ".img";
    File img(nullptr);
    if (readPixels) {
      const int psize = kvrImageInfo::GetBytesOfDataType(a.code);
      if (psize == 0) {
        std::cerr << "error: open image:" << name << " failed because un-recognized data type !\n";
        return -1;
      }
      if (psize != static_cast<int>(sizeof(T))) {
        std::cerr << "error: Open Image:" << name
                  << " failed because unmatched data type from image file and the template reader !\n";
        return -1;
      }
      if (!kvr::CheckRegularFile(imgName)) return -1;
      const std::string missing = kvr::MissingPairVoxelFile(imgName);
      if (!missing.empty()) {
        std::cerr << "error: Open Image:" << name << " failed: " << missing << "\n";
        return -1;
      }
      img.reset(std::fopen(imgName.c_str(), "rb"));
      if (!img) {
        std::cerr << "error: couldn't open " << imgName << " for read \n";
        return -1;
      }
      const std::int64_t fileSize = kvr::RegularFileSize(imgName);
      if (fileSize < 0 || fileSize / psize < a.n) {
        std::cerr << "error: Open Image:" << name << " failed because " << imgName
                  << " holds fewer pixels than its header announces\n";
        return -1;
      }
    }

    image->SetDataType(a.code);
    image->SetImageOrientationInfo(&a.record, 0);
    if (!readPixels) return 1;

    if (!image->NewImage(a.axes, a.size, a.spacing, &a.record)) return -1;
    if (a.axes < 3) {
      // A slice's thickness lies beyond the axes of a 2-D grid: the record's.
      kvrImageInfo grid;
      image->GetImageInfo(&grid);
      grid.fSpacing[2] = a.record.fSpacing[2];
      grid.UpdateOrientationInfo(-2);
      image->SetImageInfo(&grid);
    }
    T* buffer = image->GetImageData();
    const std::int64_t n = a.n;
    if (std::fread(buffer, sizeof(T), static_cast<std::size_t>(n), img.get()) != static_cast<std::size_t>(n)) {
      std::cerr << "error: Open Image:" << name << " failed while reading " << imgName << "\n";
      image->ReleaseMem();
      return -1;
    }
    if (a.swap) kvr::SwapBlock(buffer, n, sizeof(T));
    ToPixelsInPlace(a.code, buffer, n, image);
    // Flip y: file row y of each slice is image row (size y - 1 - y).
    const std::int64_t row = a.size[0];
    const int ny = a.size[1];
    for (std::int64_t s = 0; s < static_cast<std::int64_t>(a.size[2]) * a.size[3]; ++s) {
      T* slice = buffer + s * row * ny;
      for (int y = 0; y < ny / 2; ++y)
        std::swap_ranges(slice + y * row, slice + (y + 1) * row, slice + (ny - 1 - y) * row);
    }
    return 0;
  }

 private:
  // Reads the pair named by `name`, whose NIfTI-1 header is `header`, through
  // the NIfTI-1 reader (qform or sform, rescale, rows as stored): the results
  // of ReadAnalyze. Its voxels must have sizeof(T) bytes.
  static int ReadNifti1Pair(const std::string& name, const std::string& header, kvrImageDataT<T>* image,
                            bool readPixels) {
    if (!readPixels) {
      kvrImageInfo info;
      if (!kvrImageNiftiT<T>::ReadImageInfo(info, header)) return -1;
      image->SetDataType(info.usDataType);
      image->SetImageOrientationInfo(&info, 0);
      return 1;
    }
    bool otherPixelSize = false;
    if (kvrImageNiftiT<T>::OpenImage(image, header, otherPixelSize)) return 0;
    if (otherPixelSize)
      std::cerr << "error: Open Image:" << name
                << " failed because unmatched data type from image file and the template reader !\n";
    return -1;
  }

  // How the GIPL and Analyze readers take the pixel size `stored` that the
  // header field `field` of the file `name` gives along axis `axis` (0 to 3,
  // 3 the time between frames) of `voxels` voxels: into `used`, with the text
  // of a warning line returned, or with `fault` set to why the file cannot be
  // read. Along a spatial axis of more than one voxel, a size that is no
  // number is refused (no position follows from it), a negative one too (GIPL
  // stores sizes) unless `negativeBySize` (Analyze, where SPM marks a mirror
  // so: read by its size, with a warning), 0 (no size given) is read as 1 mm
  // with a warning, and
  // sizes beyond the bounds are refused with the grid (kvr::FarGridFault).
  // Along an axis of one voxel, a size that is no usable one
  // (kvr::UsableVoxelSize) is read as 1 mm with a warning. The time between
  // frames is read as 1 where it is 0 or no number and by its size where it
  // is negative, with a warning.
  static std::string PixelSizeRead(const std::string& name, const std::string& field, int axis, float stored,
                                   int voxels, float& used, std::string& fault, bool negativeBySize = false) {
    const std::string said = field + " is " + kvr::FormatC("%g", static_cast<double>(stored));
    used = stored;
    if (axis == 3) {
      if (std::isfinite(stored) && stored > 0.0f) return "";
      const bool none = !std::isfinite(stored) || stored == 0.0f;
      used = none ? 1.0f : std::fabs(stored);
      if (voxels <= 1) return "";
      return "warning: " + name + ": " + said + (none ? ", no time between its frames" : "") + ": " +
             kvr::FormatC("%g", static_cast<double>(used)) + " is used for it\n";
    }
    if (voxels <= 1) {
      if (kvr::UsableVoxelSize(stored) && stored > 0.0f) return "";
      used = 1.0f;
      return "warning: " + name + ": " + said + ", no thickness of its single slice (" +
             kvr::FormatC("%g to %g mm", static_cast<double>(kvr::kMinVoxelMillimetres),
                          static_cast<double>(kvr::kMaxVoxelMillimetres)) +
             "): 1 mm is used for it\n";
    }
    if (!std::isfinite(stored) || (stored < 0.0f && !negativeBySize)) {
      fault = said + ", which gives no voxel size along axis " + std::to_string(axis + 1);
      return "";
    }
    if (stored < 0.0f) {
      used = -stored;
      return "warning: " + name + ": " + said + ": its size " + kvr::FormatC("%g", static_cast<double>(used)) +
             " mm is used along axis " + std::to_string(axis + 1) + " (a mirror its sign may mark is not read)\n";
    }
    if (stored > 0.0f) return "";
    used = 1.0f;
    return "warning: " + name + ": " + said + " (no voxel size given): 1 mm is used along axis " +
           std::to_string(axis + 1) + "\n";
  }

  // What an Analyze header says, with the geometry record built from it.
  struct AnalyzeHeader {
    bool swap = false;
    int size[4] = {1, 1, 1, 1};
    float spacing[4] = {1, 1, 1, 1};
    int axes = 2;
    std::int64_t n = 1;
    unsigned short code = 0;
    kvrImageInfo record;
  };

  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f != nullptr) std::fclose(f);
    }
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;

  // Opens a GIPL file for reading and reads its fixed header into h; a closed
  // handle, with an error line, when the file cannot be opened or is shorter
  // than the header.
  static File OpenWithHeader(const std::string& name, unsigned char* h) {
    if (!kvr::CheckRegularFile(name)) return File();
    File f(std::fopen(name.c_str(), "rb"));
    if (!f) {
      std::cerr << "error: open file " << name << " failed!\n";
      return File();
    }
    if (std::fread(h, 1, kHeaderBytes, f.get()) != static_cast<std::size_t>(kHeaderBytes)) {
      std::cerr << "error: Open Image:" << name << " Failed because the file is shorter than a GIPL header\n";
      return File();
    }
    return f;
  }

  // Reads and checks the 348-byte header of the pair named by `name`.
  static bool ReadAnalyzeHeader(const std::string& name, AnalyzeHeader& a) {
    const std::string hdrName = kvr::GetFileNameNoExtension(name) + ".hdr";
    unsigned char h[kAnalyzeHeaderBytes];
    {
      if (!kvr::CheckRegularFile(hdrName)) return false;
      File f(std::fopen(hdrName.c_str(), "rb"));
      if (!f) {
        std::cerr << "error: couldn't open " << hdrName << " for read \n";
        return false;
      }
      if (std::fread(h, 1, kAnalyzeHeaderBytes, f.get()) != static_cast<std::size_t>(kAnalyzeHeaderBytes)) {
        std::cerr << "error: Analyze header " << hdrName << " is shorter than " << kAnalyzeHeaderBytes << " bytes\n";
        return false;
      }
    }
    const std::uint32_t h0 = kvr::ReadField<std::uint32_t>(h, false);
    const std::uint32_t h1 = kvr::ReadField<std::uint32_t>(h, true);
    if (h0 == 348u) {
      a.swap = false;
    } else if (h1 == 348u) {
      a.swap = true;
    } else {
      std::cerr << "error: magic number didn't match ANALYZE image (" << h0 << ", " << h1 << ")\n";
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      const std::int16_t d = kvr::ReadField<std::int16_t>(h + 42 + 2 * i, a.swap);
      a.size[i] = d < 1 ? 1 : d;
    }
    const int axes = a.size[3] > 1 ? 4 : (a.size[2] > 1 ? 3 : 2);
    // The three spatial sizes are read whatever the image's axes (the third
    // of a slice stored N x M x 1 is its thickness).
    for (int i = 0; i < 3 || i < axes; ++i) {
      const float p = kvr::ReadField<float>(h + 80 + 4 * i, a.swap);
      std::string fault;
      std::cerr << PixelSizeRead(name, "pixdim[" + std::to_string(i + 1) + "]", i, p, a.size[i], a.spacing[i], fault,
                                 true);
      if (!fault.empty()) {
        std::cerr << "error: Open Image:" << name << " failed because " << fault << "\n";
        return false;
      }
    }
    const std::int64_t sizes64[4] = {a.size[0], a.size[1], a.size[2], a.size[3]};
    if (!kvr::CheckedProduct(sizes64, 4, INT_MAX, a.n)) {
      std::cerr << "error: Open Image:" << name << " failed because its size overflows\n";
      return false;
    }
    a.axes = axes;
    const std::int16_t datatype = kvr::ReadField<std::int16_t>(h + 70, a.swap);
    a.code = static_cast<unsigned short>(kvrImageInfo::Analyze_to_gipl_type(datatype));
    if (a.code == 0) {
      std::cerr << "error: unknown image type from Analyze header \n";
      return false;
    }
    kvrImageInfo& rec = a.record;
    rec.strFileName = name;
    rec.strFileType = "hdr";
    rec.usDataType = a.code;
    rec.iBytesPerPixel = static_cast<int>(sizeof(T));
    rec.iOrientationMethod = 1;
    for (int i = 0; i < 4; ++i) rec.fOrigin[i] = 0;
    for (int i = 0; i < 3 || i < a.axes; ++i) {
      rec.fSpacing[i] = a.spacing[i];
      rec.iSize[i] = a.size[i];
    }
    rec.UpdateOrientationInfo(1);
    rec.iDimension = a.size[3] > 1 ? 4 : 3;
    if (kvr::SingularGrid(rec) || !kvr::FiniteGrid(rec)) {
      std::cerr << "error: Open Image:" << name
                << " failed because its pixel sizes give a grid beyond single precision\n";
      return false;
    }
    std::string fields[3];
    for (int c = 0; c < 3; ++c)
      fields[c] = kvr::FormatC("pixdim[%d] is %g", c + 1, static_cast<double>(rec.fSpacing[c]));
    std::cerr << kvr::UseUsableSliceThickness(rec, name, fields);
    const std::string far = kvr::FarGridFault(rec);
    if (!far.empty()) {
      std::cerr << "error: Open Image:" << name << " failed because " << far << "\n";
      return false;
    }
    return true;
  }

  // Converts, in place, n stored values of the type of `code` (of sizeof(T)
  // bytes, already in the machine's byte order) into the pixels of `image` by
  // value. Unsigned 16-bit values beyond 32767 are held exactly through a
  // rescale (value = pixel * slope + intercept, 0 on pixel -32768) that the
  // image's record keeps, as the NIfTI-1 reader holds them
  // (kvr::StoreShortValues); the record of values held as they are says
  // slope 1, intercept 0. What the store did is kept in the image
  // (kvr::KeepShortStoreReport).
  static void ToPixelsInPlace(unsigned short code, T* buffer, std::int64_t n, kvrImageDataT<T>* image) {
    kvr::ShortStoreLoss loss;
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      if constexpr (sizeof(S) == sizeof(T) && !std::is_same<S, T>::value) {
        if constexpr (std::is_same<T, short>::value) {
          // 16-bit integers are always held exactly: each value is read
          // before its pixel replaces it.
          loss = kvr::StoreShortValues(
              n, [&](std::int64_t i) { return kvr::StoredValue(kvr::LoadStored<S>(buffer, i), 1, 0); }, buffer);
        } else {
          kvr::ConvertStoredToPixels<S>(buffer, buffer, n);
        }
      }
    });
    kvrImageInfo rescale;
    kvr::KeepShortRescale(rescale, loss);
    image->CopyIntensityRescaleInfoFrom(&rescale);
    kvr::KeepShortStoreReport(image, loss);
  }

  // The origin field holds the centre voxel's world position, used with an
  // orientation of two axes (method 2). With an all-zero matrix (method 1,
  // voxel 0 at the world origin) it is not used, nor where a full matrix
  // (method 3) places the centre elsewhere: a non-zero field that is not used
  // is said in a warning line (ITK's GIPL writer stores voxel 0's position,
  // in LPS, with an all-zero matrix).
  // `o` holds the field's values as stored.
  static void WarnUnusedOrigin(const double* o, const std::string& name, const kvrImageInfo& info) {
    bool nonZero = false, away = false;
    for (int i = 0; i < 3; ++i) {
      if (!std::isfinite(o[i])) return;
      nonZero = nonZero || o[i] != 0;
      away = away || std::fabs(o[i] - info.fOrigin[i]) > 1e-3 * (1.0 + std::fabs(o[i]));
    }
    if (!nonZero || info.iOrientationMethod == 2 || (info.iOrientationMethod == 3 && !away)) return;
    const std::string field = kvr::FormatC("(%g, %g, %g)", o[0], o[1], o[2]);
    if (info.iOrientationMethod == 1)
      std::cerr << "warning: " << name << ": the origin field " << field
                << " is not used: the orientation matrix is all zero, which places voxel 0 at the world origin with "
                   "the axes along x, y and z (ITK's GIPL writer stores voxel 0's position in LPS there; this "
                   "reader takes the field as the centre voxel's position, and only with an orientation)\n";
    else
      std::cerr << "warning: " << name << ": the origin field " << field
                << " is not used: the orientation matrix places the centre voxel at "
                << kvr::FormatC("(%g, %g, %g)", info.fOrigin[0], info.fOrigin[1], info.fOrigin[2]) << "\n";
  }

  // Scales the vector v to unit length; one of zero length (or not finite)
  // becomes 0.
  static void Normalise(float* v) {
    const double length = std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] +
                                    static_cast<double>(v[2]) * v[2]);
    for (int i = 0; i < 3; ++i)
      v[i] = length > 0 && std::isfinite(length) ? static_cast<float>(v[i] / length) : 0.0f;
  }

  // Decodes a 256-byte GIPL header into `info` and tells whether its fields
  // are byte-reversed. False, with an error line, for a wrong magic number or
  // non-finite geometry.
  static bool ParseHeader(const unsigned char* h, const std::string& name, kvrImageInfo& info, bool& swap) {
    const std::uint32_t magic = kvr::ReadField<std::uint32_t>(h + 252, false);
    const std::uint32_t reversed = kvr::ReadField<std::uint32_t>(h + 252, true);
    if (magic == kMagic || magic == kMagicOther) {
      swap = false;
    } else if (reversed == kMagic || reversed == kMagicOther) {
      swap = true;
    } else {
      std::cerr << "error: Open Image:" << name << " Failed due to wrong header -- magic " << magic << "\n";
      return false;
    }
    int size[4];
    float spacing[4];
    float origin[4];
    double field[4];  // the origin field as stored
    float m[12];
    for (int i = 0; i < 4; ++i) {
      const std::uint16_t s = kvr::ReadField<std::uint16_t>(h + 2 * i, swap);
      size[i] = s == 0 ? 1 : s;
    }
    const int axes = size[3] > 1 ? 4 : (size[2] > 1 ? 3 : 2);
    for (int i = 0; i < 12; ++i) m[i] = kvr::ReadField<float>(h + 106 + 4 * i, swap);
    const std::string thickness = UseSingleSliceMatrixAxis(m, size, name);
    for (int i = 0; i < 12; ++i) {
      if (!std::isfinite(m[i])) {
        std::cerr << "error: Open Image:" << name << " Failed because of a non-finite value in its header\n";
        return false;
      }
    }
    // A full orientation matrix gives the voxel sizes of its own.
    const bool fullMatrix = !(m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 0 && m[5] == 0) &&
                            !(m[8] == 0 && m[9] == 0 && m[10] == 0);
    for (int i = 0; i < 4; ++i) {
      const float p = kvr::ReadField<float>(h + 10 + 4 * i, swap);
      const double o = field[i] = kvr::ReadField<double>(h + 204 + 8 * i, swap);
      if (i < axes && (!std::isfinite(o) || std::fabs(o) > FLT_MAX)) {
        std::cerr << "error: Open Image:" << name << " Failed because of a non-finite value in its header\n";
        return false;
      }
      // Beside a full matrix a pixel size only names the length of its
      // column more exactly (kvr::SetNearestRotationGrid).
      spacing[i] = std::isfinite(p) && p > 0 ? p : 1.0f;
      // The three spatial sizes are read whatever the image's axes (the
      // third of a slice stored N x M x 1 is its thickness).
      if ((i < 3 || i < axes) && (i == 3 || !fullMatrix)) {
        std::string fault;
        std::cerr << PixelSizeRead(name, "pixel size " + std::to_string(i + 1), i, p, size[i], spacing[i], fault);
        if (!fault.empty()) {
          std::cerr << "error: Open Image:" << name << " Failed because " << fault << "\n";
          return false;
        }
      }
      // The origin of an axis beyond the image's own (the z position of a
      // single slice, the time of a single frame) is kept when it is usable.
      origin[i] = (std::isfinite(o) && std::fabs(o) <= FLT_MAX) ? static_cast<float>(o) : 0.0f;
    }
    info.strFileName = name;
    info.strFileType = "gipl";
    info.usDataType = kvr::ReadField<std::uint16_t>(h + 8, swap);
    info.stFileValues.dataType = info.usDataType;
    info.iBytesPerPixel = static_cast<int>(sizeof(T));
    for (int i = 0; i < 3 || i < axes; ++i) {
      info.fSpacing[i] = spacing[i];
      info.iSize[i] = size[i];
    }
    for (int i = 0; i < 4; ++i) info.fOrigin[i] = origin[i];
    // No matrix (its axes all zero): the file places the image nowhere,
    // which the record keeps, as a NIfTI-1 file's form codes 0 are kept.
    info.bGiplWithoutMatrix = m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 0 && m[5] == 0;
    if (info.bGiplWithoutMatrix) {
      info.UpdateOrientationInfo(1);
      info.iOrientationMethod = 1;
    } else if (m[8] == 0 && m[9] == 0 && m[10] == 0) {
      info.iOrientationMethod = 2;
      // The two axes are directions: the pixel sizes give the lengths, so
      // each is taken at unit length (an axis of zero length, or two
      // parallel ones, leave the third of zero length: refused as singular
      // below).
      float a[3] = {m[0], m[1], m[2]};
      float b[3] = {m[4], m[5], m[6]};
      Normalise(a);
      Normalise(b);
      float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
      Normalise(c);
      for (int r = 0; r < 3; ++r) {
        info.fOrientationRotation[r][0] = a[r];
        info.fOrientationRotation[r][1] = b[r];
        info.fOrientationRotation[r][2] = c[r];
      }
      info.UpdateOrientationInfo(2);
    } else {
      info.iOrientationMethod = 3;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = m[4 * r + c];
      info.fImageToWorldMatrix[3][0] = info.fImageToWorldMatrix[3][1] = info.fImageToWorldMatrix[3][2] = 0;
      info.fImageToWorldMatrix[3][3] = 1;
      info.UpdateOrientationInfo(3);
    }
    info.iDimension = size[3] > 1 ? 4 : 3;
    std::cerr << thickness;
    WarnUnusedOrigin(field, name, info);
    if (kvr::SingularGrid(info)) {
      std::cerr << "error: Open Image:" << name
                << " Failed because its orientation matrix is singular (an axis of zero length or two parallel axes)\n";
      return false;
    }
    // The record holds a rotation, spacings and an origin: an orientation
    // matrix is read as its nearest rotation and the lengths of its axes, the
    // point it places (the centre voxel, or voxel 0 for a full matrix) kept.
    if (info.iOrientationMethod != 1) {
      float anchor[3] = {0, 0, 0};
      if (info.iOrientationMethod == 2)
        for (int i = 0; i < 3; ++i) anchor[i] = static_cast<float>((info.iSize[i] - 1) / 2.0);
      std::cerr << kvr::SetNearestRotationGrid(info, anchor, name, "orientation matrix");
    }
    // A single slice's thickness, from a pixel size or the matrix, by the
    // readers' one rule.
    std::string fields[3];
    for (int c = 0; c < 3; ++c)
      fields[c] = info.iOrientationMethod == 3
                      ? kvr::FormatC("axis %d of its orientation matrix is %g mm long", c + 1,
                                     static_cast<double>(info.fSpacing[c]))
                      : kvr::FormatC("pixel size %d is %g", c + 1, static_cast<double>(info.fSpacing[c]));
    std::cerr << kvr::UseUsableSliceThickness(info, name, fields);
    if (!kvr::FiniteGrid(info)) {
      std::cerr << "error: Open Image:" << name
                << " Failed because its pixel sizes or position give a grid beyond single precision\n";
      return false;
    }
    const std::string far = kvr::FarGridFault(info);
    if (!far.empty()) {
      std::cerr << "error: Open Image:" << name << " Failed because " << far << "\n";
      return false;
    }
    return true;
  }
};

// Compiled once, in the library (kvrImageGiplT.cpp).
extern template class kvrImageGiplT<short>;
extern template class kvrImageGiplT<float>;
