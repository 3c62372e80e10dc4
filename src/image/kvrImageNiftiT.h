#pragma once
// NIfTI-1 image files (".nii", ".nii.gz") for kvrImageDataT<T>, T = short or
// float. nifticlib does the file access, compression, byte swapping and header
// parsing; this class maps its record to kvrImageInfo and back, moves the
// voxels and applies the intensity rescale (real = stored * slope + intercept).
//
// Reading is guarded: voxel counts are computed in 64 bits and refused when
// they overflow, the file must hold the pixel data its header announces (a
// compressed stream must decode without error), a grid that cannot be
// inverted (a singular sform) is refused, and values are converted by value,
// never by reinterpreting bits; not-a-number and infinite floating voxels
// mean the value 0 (whatever the file's rescale), said in one warning line
// with their counts; a scl_inter that is no number beside a valid scl_slope
// is read as 0, and an infinite scl_slope as none, each said in a warning
// line (these lines are kept with the store's, below). 16-bit pixels hold
// the file's values (after its rescale) as whole numbers when every value is
// a whole number in -32768..32767; a file of 8- or 16-bit integers with its
// own rescale as its stored integers under that rescale
// (kvr::StoreScaledIntegers); otherwise through a rescale, which the
// record's fRescaleSlope and fRescaleIntercept keep (value = pixel * slope +
// intercept): exactly where the values lie on a step they span at most 65535
// times (every uint16 file), else each within half a step, values closer than
// that merged (kvr::StoreShortValues). What the store did is kept in the
// image (GetStoreWarning, GetStoreNote), printed by whoever reads it
// (kvr::ReportImageStore). The voxels of a single file start at vox_offset,
// but never before byte 352. Header extensions are skipped unread (nothing
// here uses them), so a read takes memory for the voxels only; a compressed
// file is read through to its voxels only when they start within 64 MiB or
// within the size of the voxels. Writing reports a file that could not be
// written completely.

#include <nifti1_io.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <type_traits>

#include "kvrImageDataT.h"
#include "kvrImageFileUtils.h"
#include "kvrImageInfo.h"
#include "kvrUtil.h"

template <class T>
class kvrImageNiftiT {
  static_assert(std::is_same<T, short>::value || std::is_same<T, float>::value,
                "NIfTI images hold 16-bit or float pixels");

 public:
  // Reads a file whose voxels have sizeof(T) bytes (16-bit types for short,
  // 32-bit types for float); voxels of another size are refused silently so
  // that a converting reader may take over. The rescale is applied.
  static bool OpenImage(kvrImageDataT<T>* image, std::string name) {
    bool otherPixelSize = false;
    return OpenImage(image, name, otherPixelSize);
  }

  // The same; `otherPixelSize` tells whether the only reason for refusing the
  // file was its pixel size (nothing reported then), so that a converting
  // reader may take over without reporting a fault a second time.
  // A `transformation` image (control points, field components) keeps
  // non-finite floating voxels as they are stored (its readers refuse them),
  // and values stored along the fifth axis are read as its frames; any other
  // image holding more than one value a voxel is refused (VectorPixelsText).
  static bool OpenImage(kvrImageDataT<T>* image, std::string name, bool& otherPixelSize,
                        bool transformation = false) {
    const bool keepNonFinite = transformation;
    otherPixelSize = false;
    std::string r, warnings, valueWarnings;
    bool interceptUnread = false;
    nifti_image* nim = ReadHeader(image, name, r, warnings, &valueWarnings, &interceptUnread);
    if (nim == nullptr) return false;
    kvrImageInfo info;
    std::int64_t n = 0;
    if (!SetImageInfoFromNIFTI(info, nim, warnings) || !CountVoxels(info, name, n) ||
        (!transformation && RefuseVectorPixels(nim))) {
      nifti_image_free(nim);
      return false;
    }
    if (info.iBytesPerPixel != static_cast<int>(sizeof(T))) {
      otherPixelSize = true;
      nifti_image_free(nim);
      return false;
    }
    kvr::NonFiniteCount nonFinite;
    if (!LoadVoxels(nim, name, n, keepNonFinite, &nonFinite)) {
      nifti_image_free(nim);
      return false;
    }
    valueWarnings += kvr::NonFiniteWarningText(nonFinite);
    T* data = new (std::nothrow) T[static_cast<std::size_t>(n)];
    if (data == nullptr) {
      std::cerr << "error: Open nifti image " << name << " failed: cannot allocate " << n << " pixels\n";
      nifti_image_free(nim);
      return false;
    }
    const float slope = info.fRescaleSlope;
    const float inter = info.fRescaleIntercept;
    const bool rescale = !(slope == 1.0f && inter == 0.0f);
    const bool integer = kvrImageInfo::IsIntegerDataType(info.usDataType);
    const void* stored = nim->data;
    kvr::ShortStoreLoss loss;
    kvr::DispatchDataType(info.usDataType, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      if constexpr (std::is_same<T, short>::value) {
        if (!kvr::ShortStoreCanLose<S>(rescale))
          kvr::ConvertStoredToPixels<S>(stored, data, n);
        else if (!StoreOwnRescale<S>(stored, n, slope, inter, data, loss))
          loss = kvr::StoreShortValues(
              n, [&](std::int64_t i) { return kvr::StoredValueOrNone(kvr::LoadStored<S>(stored, i), slope, inter); },
              data);
      } else if (!rescale) {
        kvr::ConvertStoredToPixels<S>(stored, data, n);
        if (nonFinite.Total() > 0) kvr::ZeroNonFinite(data, n);
      } else {
        const unsigned char* p = static_cast<const unsigned char*>(stored);
        for (std::int64_t i = 0; i < n; ++i) {
          const S s = kvr::LoadStored<S>(p, i);
          // A voxel that is no number means 0, not the intercept.
          const float v = keepNonFinite || kvr::FiniteStored(s) ? static_cast<float>(s) * slope + inter : 0.0f;
          data[i] = kvr::StoreByDataType<T>(v, integer);
        }
      }
    });
    nifti_image_free(nim);
    loss.interceptUnread = interceptUnread;
    if constexpr (std::is_same<T, short>::value) kvr::KeepShortRescale(info, loss);
    if (!image->NewImage(data, &info)) {
      delete[] data;
      return false;
    }
    image->SetImageInfo(&info);
    kvr::KeepShortStoreReport(image, loss, valueWarnings);
    std::cerr << warnings;
    if (glbVerboseOutput > 0) std::cout << "success: open image " << r << " !\n";
    return true;
  }

  // Converting reader for 16-bit images: every stored type of the table is
  // read, and its values (v * slope + intercept) are stored as
  // kvr::StoreShortValues does.
  template <class U = T, typename std::enable_if<std::is_same<U, short>::value, int>::type = 0>
  static bool OpenImageSafe(kvrImageDataT<short>* image, std::string name) {
    std::string r, warnings, valueWarnings;
    bool interceptUnread = false;
    nifti_image* nim = ReadHeader(image, name, r, warnings, &valueWarnings, &interceptUnread);
    if (nim == nullptr) return false;
    kvrImageInfo info;
    const bool filled = SetImageInfoFromNIFTI(info, nim, warnings) && !RefuseVectorPixels(nim);
    info.usDataType = image->GetDataType();
    info.iBytesPerPixel = 2;
    std::int64_t n = 0;
    kvr::NonFiniteCount nonFinite;
    if (!filled || !CountVoxels(info, name, n) || !LoadVoxels(nim, name, n, false, &nonFinite)) {
      nifti_image_free(nim);
      return false;
    }
    valueWarnings += kvr::NonFiniteWarningText(nonFinite);
    if (!image->NewImage(info.iDimension, info.iSize, info.fSpacing, &info)) {
      nifti_image_free(nim);
      return false;
    }
    image->SetImageInfo(&info);
    short* out = image->GetImageData();
    const float slope = info.fRescaleSlope;
    const float inter = info.fRescaleIntercept;
    const unsigned short stored = static_cast<unsigned short>(kvrImageInfo::Analyze_to_gipl_type(
        static_cast<short>(nim->datatype)));
    const unsigned char* p = static_cast<const unsigned char*>(nim->data);
    kvr::ShortStoreLoss loss;
    kvr::DispatchDataType(stored, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      if (!StoreOwnRescale<S>(p, n, slope, inter, out, loss))
        loss = kvr::StoreShortValues(
            n, [&](std::int64_t i) { return kvr::StoredValueOrNone(kvr::LoadStored<S>(p, i), slope, inter); }, out);
    });
    nifti_image_free(nim);
    loss.interceptUnread = interceptUnread;
    kvr::KeepShortRescale(info, loss);
    image->CopyIntensityRescaleInfoFrom(&info);
    kvr::KeepShortStoreReport(image, loss, valueWarnings);
    std::cerr << warnings;
    if (glbVerboseOutput > 0) std::cout << "success: open image " << r << " !\n";
    return true;
  }

  // The geometry record of the file `name` from its header alone (voxels not
  // read). False, with an error line, when the header cannot be read or mapped.
  static bool ReadImageInfo(kvrImageInfo& info, const std::string& name) {
    std::string r, warnings;
    nifti_image* nim = ReadHeader(&info, name, r, warnings);
    if (nim == nullptr) return false;
    kvrImageInfo read;
    const bool ok = SetImageInfoFromNIFTI(read, nim, warnings) && !RefuseVectorPixels(nim);
    nifti_image_free(nim);
    if (!ok) return false;
    std::cerr << warnings;
    info = read;
    return true;
  }

  // The length unit code (xyzt_units, bits 0-2) of the NIfTI-1 file `name`
  // (or its compressed sibling, as the readers open it); -1 when its header
  // cannot be read.
  static int LengthUnitCode(const std::string& name) {
    float voxOffset = 0;
    nifti_1_header header;
    if (!HeaderFault(GetFilenameCheckGz(name), voxOffset, header).empty()) return -1;
    return XYZT_TO_SPACE(static_cast<unsigned char>(header.xyzt_units));
  }

  // Writes the image with the NIfTI type of `code`, whose pixel size must be
  // sizeof(T) (15 or 16 for short; 64, 32 or 31 for float). 16-bit pixels are
  // written as they are, the record's rescale (what they mean) in the header;
  // float pixels are inverse-rescaled by the record's slope and intercept when
  // that gives each back exactly, which the header then keeps. False, with an
  // error line, when the file was not written completely.
  static bool SaveImage(const kvrImageDataT<T>* image, unsigned short code, std::string name) {
    if (image == nullptr) return false;
    if (image->IsEmpty()) {
      std::cerr << "error: Save image " << name << " failed: the image has no pixels\n";
      return false;
    }
    if (kvrImageInfo::GetBytesOfDataType(code) != static_cast<int>(sizeof(T)) ||
        kvrImageInfo::Gipl_to_analyze_type(static_cast<short>(code)) == 0) {
      std::cerr << "error: Save image " << name << " failed: data type " << code
                << " does not match the image's pixels\n";
      return false;
    }
    kvrImageInfo info;
    image->GetImageInfo(&info);
    if (kvr::SingularGrid(info) || !kvr::FiniteGrid(info)) {
      std::cerr << "error: Save image " << name
                << " failed: its orientation is singular or not finite, which no reader takes back\n";
      return false;
    }
    const std::string far = kvr::FarGridFault(info);
    if (!far.empty()) {
      std::cerr << "error: Save image " << name << " failed: " << far << ", which no reader takes back\n";
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (info.iSize[i] < 1 || info.iSize[i] > 32767) {
        std::cerr << "error: Save image " << name << " failed: size " << info.iSize[i] << " on axis " << i
                  << " does not fit a NIfTI-1 header\n";
        return false;
      }
    }
    const std::int64_t n = image->GetNumberOfPixels();
    info.usDataType = code;
    info.strFileName = name;
    info.iBytesPerPixel = static_cast<int>(sizeof(T));
    // 16-bit pixels mean pixel * slope + intercept under the record's
    // rescale: they are written as they are, with the rescale in the header,
    // so every reader gets the values the image held. Float pixels hold the
    // values themselves: the header carries the record's rescale only when
    // it gives every pixel back as it is; else none.
    const T* px = image->GetImageData();
    const bool usable = info.fRescaleSlope != 0.0f && std::isfinite(info.fRescaleSlope) &&
                        std::isfinite(info.fRescaleIntercept);
    if (std::is_same<T, short>::value ? !usable
                                      : !RescaleGivesBackEveryPixel(px, n, code, info.fRescaleSlope,
                                                                    info.fRescaleIntercept)) {
      info.fRescaleSlope = 1.0f;
      info.fRescaleIntercept = 0.0f;
    }

    nifti_image blank;
    std::memset(&blank, 0, sizeof(blank));
    SetNIFTIFromImageInfo(&blank, info);
    const nifti_1_header header = nifti_convert_nim2nhdr(&blank);
    // Built under a temporary name beside the target and renamed into place
    // (this also lets an empty stem, ".nii.gz", be written).
    const std::string temporary = kvr::TemporarySiblingName(name);
    nifti_image* nim = nifti_convert_nhdr2nim(header, temporary.c_str());
    if (nim == nullptr) {
      std::cerr << "error: Save image " << name << " failed: no NIfTI-1 header could be built\n";
      return false;
    }
    nim->iname_offset = 352;
    if (nim->nvox != static_cast<std::size_t>(n) || nim->nbyper != static_cast<int>(sizeof(T))) {
      std::cerr << "error: Save image " << name << " failed: inconsistent NIfTI-1 header\n";
      nifti_image_free(nim);
      return false;
    }
    void* buffer = std::malloc(static_cast<std::size_t>(n) * sizeof(T));
    if (buffer == nullptr) {
      std::cerr << "error: Save image " << name << " failed: cannot allocate " << n << " pixels\n";
      nifti_image_free(nim);
      return false;
    }
    const float slope = info.fRescaleSlope;
    const float inter = info.fRescaleIntercept;
    const bool unchanged = (slope == 1.0f && inter == 0.0f) || std::is_same<T, short>::value;
    const bool integer = kvrImageInfo::IsIntegerDataType(code);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::int64_t altered = 0;
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      for (std::int64_t i = 0; i < n; ++i) {
        const T v = unchanged ? px[i]
                              : kvr::StoreByDataType<T>((static_cast<float>(px[i]) - inter) / slope, integer);
        const S s = kvr::SaturateRound<S>(v);
        if (unchanged && kvr::StoredValueDiffers(s, px[i])) ++altered;
        std::memcpy(out + i * static_cast<std::int64_t>(sizeof(S)), &s, sizeof(S));
      }
    });
    kvr::WarnAlteredPixels(name, code, altered, n);
    nim->data = buffer;
    // Write header and voxels and keep the file open, so that both the amount
    // written and the final flush on closing can be checked.
    nifti_set_debug_level(0);  // a short write is reported below, once
    znzFile fp = nifti_image_write_hdr_img2(nim, 3, "wb", nullptr, nullptr);
    bool ok = !znz_isnull(fp);
    if (ok) {
      ok = znztell(fp) == static_cast<znz_off_t>(352 + n * static_cast<std::int64_t>(sizeof(T)));
      if (znzclose(fp) != 0) ok = false;
    }
    nifti_image_free(nim);
    return kvr::FinishImageSave(ok, temporary, name, glbVerboseOutput);
  }

  // The file the readers open: `name` when it exists; else, for "x.nii.gz",
  // "x.nii" and, for "x.nii", "x.nii.gz" when that exists; else `name`.
  static std::string GetFilenameCheckGz(std::string name) {
    if (kvr::FileExist(name)) return name;
    const std::string e = kvr::GetExtension(name);
    if (e == "nii.gz") {
      const std::string c = name.substr(0, name.size() - 3);
      if (kvr::FileExist(c)) return c;
    } else if (e == "nii") {
      const std::string c = name + ".gz";
      if (kvr::FileExist(c)) return c;
    }
    return name;
  }

  // Header-to-geometry mapping. False, with an error line, for a stored type
  // outside the table, sizes that overflow, non-finite spacing or matrix, or
  // a grid that cannot be inverted (a singular sform). Warnings are printed.
  static bool SetImageInfoFromNIFTI(kvrImageInfo& info, nifti_image* nim) {
    std::string warnings;
    const bool ok = SetImageInfoFromNIFTI(info, nim, warnings);
    std::cerr << warnings;
    return ok;
  }

  // The same, the warning lines appended to `warnings` instead of printed.
  static bool SetImageInfoFromNIFTI(kvrImageInfo& info, nifti_image* nim, std::string& warnings) {
    if (nim == nullptr) return false;
    const std::string fname = nim->fname != nullptr ? nim->fname : "";
    const int ndim = nim->dim[0];
    if (ndim < 1 || ndim > 7) {
      std::cerr << "error: open image:" << fname << " failed because of its dimension " << ndim << "\n";
      return false;
    }
    // pixdim fields beyond dim[0] are not the image's: one that gives no
    // usable size is read as 1 (the z size of a 2-D image is its thickness).
    for (int i = ndim + 1; i <= 4; ++i)
      if (!kvr::UsableVoxelSize(nim->pixdim[i])) nim->pixdim[i] = 1.0f;
    for (int i = 1; i <= 4; ++i) {
      if (!std::isfinite(nim->pixdim[i])) {
        std::cerr << "error: open image:" << fname << " failed because of a non-finite voxel size\n";
        return false;
      }
    }
    // Entries below 1 (and those beyond dim[0]) count as 1.
    std::int64_t d[8];
    for (int i = 1; i <= 7; ++i) d[i] = (i <= ndim && nim->dim[i] > 1) ? nim->dim[i] : 1;
    std::int64_t all = 0, t = 1;
    if (!kvr::CheckedProduct(d + 1, 7, INT_MAX, all) || (ndim >= 4 && !kvr::CheckedProduct(d + 4, ndim - 3, INT_MAX, t))) {
      std::cerr << "error: open image:" << fname << " failed because its size overflows\n";
      return false;
    }

    // A slope of 0 (or one that is no number) means no rescale at all, its
    // intercept unused, as nifticlib and nibabel read it.
    const bool scaled = nim->scl_slope != 0.0f && std::isfinite(nim->scl_slope);
    const float slope = scaled ? nim->scl_slope : 1.0f;
    const float inter = scaled && std::isfinite(nim->scl_inter) ? nim->scl_inter : 0.0f;
    info.fRescaleSlope = slope;
    info.fRescaleIntercept = inter;
    info.strFileName = fname;
    info.strFileType = "nii";
    info.iDimension = ndim;
    for (int i = 0; i < 4; ++i) {
      const float s = std::fabs(nim->pixdim[i + 1]);
      info.fSpacing[i] = s == 0.0f ? 1.0f : s;
    }
    for (int i = 0; i < 3; ++i) info.iSize[i] = static_cast<int>(d[i + 1]);
    if (ndim < 4) {
      info.iSize[3] = 1;
    } else {
      info.iDimension = 4;
      info.iSize[3] = static_cast<int>(t);
    }
    if (info.iSize[3] == 1 && info.iDimension == 4) info.iDimension = 3;

    float m[4][4];
    int method;
    if (nim->qform_code >= 1) {
      std::memcpy(m, nim->qto_xyz.m, sizeof(m));
      method = -2;
      // nifticlib builds the qform with a voxel size of 1 where pixdim is
      // not positive; a negative pixdim is taken by its size, as the spacing
      // is, so that the matrix and the spacing agree.
      bool negative = false;
      for (int i = 1; i <= 3; ++i)
        if (nim->pixdim[i] < 0) {
          negative = true;
          warnings += "warning: " + fname + ": pixdim[" + std::to_string(i) + "] is negative (" +
                      kvr::FormatC("%g", nim->pixdim[i]) + "); the qform takes the voxel size " +
                      kvr::FormatC("%g", info.fSpacing[i - 1]) + "\n";
        }
      if (negative) {
        const mat44 q = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
                                               nim->qoffset_y, nim->qoffset_z, info.fSpacing[0], info.fSpacing[1],
                                               info.fSpacing[2], nim->qfac);
        std::memcpy(m, q.m, sizeof(m));
      }
    } else if (nim->sform_code >= 1) {
      std::memcpy(m, nim->sto_xyz.m, sizeof(m));
      method = 3;
    } else {
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = r == c ? 1.0f : 0.0f;
      m[0][0] = -info.fSpacing[0];
      m[1][1] = info.fSpacing[1];
      m[2][2] = info.fSpacing[2];
      m[0][3] = static_cast<float>((info.iSize[0] - 1) / 2.0);
      m[1][3] = static_cast<float>((1 - info.iSize[1]) / 2.0);
      m[2][3] = static_cast<float>((1 - info.iSize[2]) / 2.0);
      method = 3;
    }
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (!std::isfinite(m[r][c])) {
          std::cerr << "error: open image:" << fname << " failed because of a non-finite orientation\n";
          return false;
        }
    std::memcpy(info.fImageToWorldMatrix, m, sizeof(m));
    info.UpdateOrientationInfo(3);
    info.iOrientationMethod = method;
    if (method == -2 && nim->sform_code >= 1) {
      const int size[3] = {info.iSize[0], info.iSize[1], info.iSize[2]};
      warnings += kvr::QformSformApartWarning(m, nim->sto_xyz.m, size, fname);
    }
    if (kvr::SingularGrid(info)) {
      std::cerr << "error: open image:" << fname << " failed because its "
                << (method == 3 && nim->sform_code >= 1 ? "sform" : "grid-to-world matrix")
                << " is singular (an axis of zero length or two parallel axes)\n";
      return false;
    }
    // The record holds a rotation, spacings and an origin: an sform is read as
    // its nearest rotation and the lengths of its axes, voxel 0 where the sform
    // puts it (nifticlib's and nibabel's sform-to-qform conversion).
    const bool sform = method == 3 && nim->sform_code >= 1;
    if (sform) {
      const float voxel0[3] = {0, 0, 0};
      warnings += kvr::SetNearestRotationGrid(info, voxel0, fname, "sform");
    }
    // A single slice's thickness, whichever field gives it, by the readers'
    // one rule.
    std::string fields[3];
    for (int c = 0; c < 3; ++c)
      fields[c] = sform ? kvr::FormatC("axis %d of its sform is %g mm long", c + 1, static_cast<double>(info.fSpacing[c]))
                        : kvr::FormatC("pixdim[%d] is %g", c + 1, static_cast<double>(nim->pixdim[c + 1]));
    warnings += kvr::UseUsableSliceThickness(info, fname, fields);
    if (!kvr::FiniteGrid(info)) {
      std::cerr << "error: open image:" << fname
                << " failed because its voxel sizes or position give a grid beyond single precision\n";
      return false;
    }
    const std::string far = kvr::FarGridFault(info);
    if (!far.empty()) {
      std::cerr << "error: open image:" << fname << " failed because " << far << "\n";
      return false;
    }
    // The world time of frame 0.
    info.fOrigin[3] = std::isfinite(nim->toffset) ? nim->toffset : 0.0f;
    info.iQformCode = nim->qform_code >= 1 ? nim->qform_code : 0;
    info.iSformCode = nim->sform_code >= 1 ? nim->sform_code : 0;
    info.iTimeUnits = nim->time_units;
    KeepPlacement(info, nim);

    info.usDataType = static_cast<unsigned short>(kvrImageInfo::Analyze_to_gipl_type(static_cast<short>(nim->datatype)));
    const int bytes = BytesOfNiftiType(nim->datatype);
    if (bytes == 0) {
      const std::string colour = ColourPixelsText(nim->datatype, nim->fname != nullptr ? nim->fname : "");
      if (!colour.empty())
        std::cerr << "error: open image:" << info.strFileName << " failed because it " << colour << "\n";
      else
        std::cerr << "error: open image:" << info.strFileName << " failed because un-recognized data type !\n";
      return false;
    }
    info.iBytesPerPixel = bytes;
    info.stFileValues.dataType = info.usDataType;
    info.stFileValues.intentCode = nim->intent_code;
    info.stFileValues.sliceAxis = nim->slice_dim >= 1 && nim->slice_dim <= 3 ? nim->slice_dim - 1 : -1;
    return true;
  }

  // For a NIfTI-1 type of colour pixels (RGB24, RGBA32): what the file
  // `name` holds, and a nibabel line that writes its grey values (ITU-R 601
  // luma of its channels R, G and B, as nibabel names them) on its own
  // header; "" for any other type.
  static std::string ColourPixelsText(int datatype, const std::string& name) {
    if (datatype != DT_RGB24 && datatype != DT_RGBA32) return "";
    const bool alpha = datatype == DT_RGBA32;
    const std::string in = kvr::QuotableInPrintedLine(name) ? name : "FILE.nii.gz";
    return std::string("holds colour pixels (") + (alpha ? "RGBA32" : "RGB24") + ", datatype " +
           std::to_string(datatype) + ": " + (alpha ? "4" : "3") +
           " values a pixel), and a registration compares one value a pixel: make it one channel first (its grey "
           "values, or one of its channels) and register that: python3 -c \"import nibabel as nib, numpy as np; i = "
           "nib.load('" + in + "'); d = np.asanyarray(i.dataobj); j = nib.Nifti1Image(np.float32(0.299 * d['R'] + "
           "0.587 * d['G'] + 0.114 * d['B']), None, i.header); j.set_data_dtype(np.float32); "
           "j.header.set_intent('none'); nib.save(j, '" + kvr::GetFileNameNoExtension(in) + "_grey.nii.gz')\"";
  }

  // NIfTI-1 keeps the values of a voxel that holds more than one (a vector,
  // a colour's channels) along the fifth axis, dim[5], whatever the intent
  // code says they are: what such a file holds and a nibabel line that makes
  // it one value a voxel (the grey values of an RGB or RGBA file, else its
  // first component); "" for a file of one value a voxel.
  static std::string VectorPixelsText(const nifti_image* nim) {
    if (nim->dim[0] < 5 || nim->dim[5] <= 1) return "";
    const int values = nim->dim[5], code = nim->intent_code;
    const bool colour = (code == NIFTI_INTENT_RGB_VECTOR || code == NIFTI_INTENT_RGBA_VECTOR) && values >= 3;
    std::string what = code == NIFTI_INTENT_RGB_VECTOR    ? "RGB, intent code 2003"
                       : code == NIFTI_INTENT_RGBA_VECTOR ? "RGBA, intent code 2004"
                       : code == NIFTI_INTENT_VECTOR      ? "vectors, intent code 1007"
                       : code == NIFTI_INTENT_DISPVECT    ? "displacements, intent code 1006"
                       : code == 0                        ? "no intent code"
                                                          : "intent code " + std::to_string(code);
    what += ": " + std::to_string(values) + " values a voxel along its fifth axis";
    if (nim->dim[4] > 1) what += ", in each of its " + std::to_string(nim->dim[4]) + " frames";
    const std::string name = nim->fname != nullptr ? nim->fname : "";
    const std::string in = kvr::QuotableInPrintedLine(name) ? name : "FILE.nii.gz";
    const std::string stem = kvr::GetFileNameNoExtension(in);
    const std::string out = stem + (colour ? "_grey.nii.gz" : "_first.nii.gz");
    const std::string values1 = colour ? "np.asanyarray(i.dataobj)[..., :3] @ np.array([0.299, 0.587, 0.114])"
                                       : "np.asanyarray(i.dataobj)[..., 0]";
    return std::string("holds ") + (colour ? "colour" : "vector") + " pixels (" + what +
           ", where NIfTI-1 keeps the values of one voxel), and a registration compares one value a pixel: make it "
           "one channel first (" +
           (colour ? "its grey values, or one of its channels" : "one of its components") +
           ") and register that: python3 -c \"import nibabel as nib, numpy as np; i = nib.load('" + in +
           "'); j = nib.Nifti1Image(np.float32(" + values1 +
           "), None, i.header); j.set_data_dtype(np.float32); j.header.set_intent('none'); nib.save(j, '" + out +
           "')\"";
  }

  // Refuses, with an error line, a file that VectorPixelsText describes.
  static bool RefuseVectorPixels(const nifti_image* nim) {
    const std::string vector = VectorPixelsText(nim);
    if (vector.empty()) return false;
    std::cerr << "error: open image:" << (nim->fname != nullptr ? nim->fname : "") << " failed because it " << vector
              << "\n";
    return true;
  }

  // Geometry-to-header mapping into a record cleared to zero by the caller.
  static bool SetNIFTIFromImageInfo(nifti_image* nim, kvrImageInfo& info) {
    if (nim == nullptr) return false;
    nim->scl_slope = info.fRescaleSlope;
    nim->scl_inter = info.fRescaleIntercept;
    nim->intent_code = 0;
    nim->intent_p1 = nim->intent_p2 = nim->intent_p3 = 0;
    nim->data = nullptr;
    nim->datatype = kvrImageInfo::Gipl_to_analyze_type(static_cast<short>(info.usDataType));
    nim->nx = info.iSize[0];
    nim->ny = info.iSize[1];
    nim->nz = info.iSize[2];
    nim->nt = info.iSize[3];
    nim->dx = info.fSpacing[0];
    nim->dy = info.fSpacing[1];
    nim->dz = info.fSpacing[2];
    nim->dt = info.fSpacing[3];
    nim->nifti_type = 1;
    nim->ndim = info.iDimension < 3 ? 3 : info.iDimension;
    nim->nu = nim->nv = nim->nw = 1;
    nim->nbyper = info.iBytesPerPixel;
    nim->nvox = static_cast<std::size_t>(nim->nx) * nim->ny * nim->nz * nim->nt * nim->nu * nim->nv * nim->nw;
    // Both a qform and an sform state the grid the image is held on, so that
    // every reader places it there whichever it prefers (nibabel the sform,
    // whose matrix needs no quaternion decoding); their codes are those of the
    // file the placement came from, a missing one taking the other's, and 1
    // (scanner) when it had neither.
    const int q = info.iQformCode >= 1 ? info.iQformCode : 0;
    const int s = info.iSformCode >= 1 ? info.iSformCode : 0;
    nim->qform_code = q >= 1 ? q : (s >= 1 ? s : NIFTI_XFORM_SCANNER_ANAT);
    nim->sform_code = s >= 1 ? s : nim->qform_code;
    std::memcpy(nim->qto_xyz.m, info.fImageToWorldMatrix, sizeof(nim->qto_xyz.m));
    std::memcpy(nim->sto_xyz.m, info.fImageToWorldMatrix, sizeof(nim->sto_xyz.m));
    nifti_mat44_to_quatern(nim->qto_xyz, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x,
                           &nim->qoffset_y, &nim->qoffset_z, &nim->dx, &nim->dy, &nim->dz, &nim->qfac);
    // An image on the grid of the file it was read from, where that file's
    // header is laid by some reader elsewhere than its grid as written here
    // (neither a qform nor an sform: readers place such a file each by its
    // own rule; an sform other than the grid read, which nibabel prefers),
    // gets that header's placement fields as they were.
    const kvrImageInfo::NiftiPlacement& kept = info.stNiftiPlacement;
    if (KeptPlacementHeld(info) && ((kept.qformCode < 1 && kept.sformCode < 1) ||
                                    (kept.sformCode >= 1 && !SameGrid(kept.srow, info)))) {
      nim->qform_code = kept.qformCode;
      nim->sform_code = kept.sformCode;
      nim->quatern_b = kept.quatern[0];
      nim->quatern_c = kept.quatern[1];
      nim->quatern_d = kept.quatern[2];
      nim->qoffset_x = kept.qoffset[0];
      nim->qoffset_y = kept.qoffset[1];
      nim->qoffset_z = kept.qoffset[2];
      nim->qfac = kept.qfac;
      nim->dx = kept.pixdim[0];
      nim->dy = kept.pixdim[1];
      nim->dz = kept.pixdim[2];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = kept.srow[r][c];
    }
    nim->xyz_units = NIFTI_UNITS_MM;
    nim->time_units = info.iTimeUnits > 0 ? info.iTimeUnits : NIFTI_UNITS_SEC;
    nim->toffset = std::isfinite(info.fOrigin[3]) ? info.fOrigin[3] : 0.0f;
    nim->du = nim->dv = nim->dw = 0;
    nim->cal_min = nim->cal_max = 0;
    nim->slice_code = nim->slice_start = nim->slice_end = 0;
    return true;
  }

  // Keeps the placement fields of the record `nim` (lengths in mm, after the
  // readers' substitutions) and the grid they gave to `info`.
  static void KeepPlacement(kvrImageInfo& info, const nifti_image* nim) {
    kvrImageInfo::NiftiPlacement& kept = info.stNiftiPlacement;
    kept = kvrImageInfo::NiftiPlacement();
    kept.kept = true;
    kept.qformCode = info.iQformCode;
    kept.sformCode = info.iSformCode;
    kept.quatern[0] = nim->quatern_b;
    kept.quatern[1] = nim->quatern_c;
    kept.quatern[2] = nim->quatern_d;
    kept.qoffset[0] = nim->qoffset_x;
    kept.qoffset[1] = nim->qoffset_y;
    kept.qoffset[2] = nim->qoffset_z;
    kept.qfac = nim->qfac < 0 ? -1.0f : 1.0f;
    for (int i = 0; i < 3; ++i) {
      kept.pixdim[i] = info.fSpacing[i];
      kept.size[i] = info.iSize[i];
      for (int c = 0; c < 4; ++c) {
        kept.srow[i][c] = nim->sto_xyz.m[i][c];
        kept.grid[i][c] = info.fImageToWorldMatrix[i][c];
      }
    }
  }

  // Whether the rows `m` (three of four entries) place every voxel corner of
  // the grid of `info` where its grid-to-world matrix does, to within 1e-4
  // of its smallest voxel size.
  static bool SameGrid(const float (&m)[3][4], const kvrImageInfo& info) {
    const double tolerance = 1e-4 * std::min({info.fSpacing[0], info.fSpacing[1], info.fSpacing[2]});
    for (int corner = 0; corner < 8; ++corner) {
      double p[3];
      for (int i = 0; i < 3; ++i) p[i] = (corner >> i & 1) ? info.iSize[i] - 0.5 : -0.5;
      for (int r = 0; r < 3; ++r) {
        double d = static_cast<double>(m[r][3]) - info.fImageToWorldMatrix[r][3];
        for (int c = 0; c < 3; ++c) d += (static_cast<double>(m[r][c]) - info.fImageToWorldMatrix[r][c]) * p[c];
        if (!(std::fabs(d) <= tolerance)) return false;
      }
    }
    return true;
  }

  // Whether `info` still holds the grid its kept NIfTI-1 placement gave: the
  // same voxel counts and voxel sizes, the same grid-to-world matrix.
  static bool KeptPlacementHeld(const kvrImageInfo& info) {
    const kvrImageInfo::NiftiPlacement& kept = info.stNiftiPlacement;
    if (!kept.kept) return false;
    for (int i = 0; i < 3; ++i)
      if (kept.size[i] != info.iSize[i] || std::fabs(kept.pixdim[i] - info.fSpacing[i]) > 1e-6f * info.fSpacing[i])
        return false;
    return SameGrid(kept.grid, info);
  }

  // Voxel `index` of the record's voxel buffer, read as its stored type; 0 for
  // an unlisted type. The integer form truncates floating values toward zero
  // (saturating, NaN giving 0); the floating form is exact. `index` must lie
  // below the record's voxel count.
  static std::int64_t GetValueAsLongIntFromOriginalNiiStruct(const nifti_image* nim, int index) {
    std::int64_t v = 0;
    const unsigned short code =
        static_cast<unsigned short>(kvrImageInfo::Analyze_to_gipl_type(static_cast<short>(nim->datatype)));
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      const S s = kvr::LoadStored<S>(nim->data, index);
      v = kvr::SaturateTruncate<std::int64_t>(s);
    });
    return v;
  }
  static long double GetValueAsDoubleFromOriginalNiiStruct(const nifti_image* nim, int index) {
    long double v = 0;
    const unsigned short code =
        static_cast<unsigned short>(kvrImageInfo::Analyze_to_gipl_type(static_cast<short>(nim->datatype)));
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      const S s = kvr::LoadStored<S>(nim->data, index);
      v = static_cast<long double>(s);
    });
    return v;
  }

 private:
  // Whether the rescale (real = stored * slope + intercept) gives every pixel
  // back exactly from the value stored for it under the type of `code`, as
  // this library's reader computes it (in single precision, then stored into
  // a pixel) and as nibabel does (in single or double precision). A slope of
  // 0 or a rescale that is not finite never does; no rescale always does.
  static bool RescaleGivesBackEveryPixel(const T* px, std::int64_t n, unsigned short code, float slope, float inter) {
    if (slope == 1.0f && inter == 0.0f) return true;
    if (slope == 0.0f || !std::isfinite(slope) || !std::isfinite(inter)) return false;
    const bool integer = kvrImageInfo::IsIntegerDataType(code);
    bool exact = true;
    kvr::DispatchDataType(code, [&](auto tag) {
      using S = typename std::remove_const<typename std::remove_pointer<decltype(tag)>::type>::type;
      for (std::int64_t i = 0; i < n && exact; ++i) {
        const T v = px[i];
        const S s = kvr::SaturateRound<S>(kvr::StoreByDataType<T>((static_cast<float>(v) - inter) / slope, integer));
        const float single = static_cast<float>(s) * slope + inter;
        const double twice = static_cast<double>(s) * static_cast<double>(slope) + static_cast<double>(inter);
        exact = single == static_cast<float>(v) && twice == static_cast<double>(v) &&
                kvr::StoreByDataType<T>(single, integer) == v;
      }
    });
    return exact;
  }

  // A file of 8- or 16-bit integers with its own rescale (not the identity)
  // of a positive slope is held as its stored integers under that rescale
  // (kvr::StoreScaledIntegers); false for any other, nothing stored. (Pixels
  // keep the order of their values: the smallest pixel is the smallest
  // value, the outside value of a resampling.)
  template <class S>
  static bool StoreOwnRescale(const void* stored, std::int64_t n, float slope, float inter, short* out,
                              kvr::ShortStoreLoss& loss) {
    if constexpr (std::is_integral<S>::value && sizeof(S) <= 2) {
      if ((slope == 1.0f && inter == 0.0f) || !(slope > 0)) return false;
      loss = kvr::StoreScaledIntegers<S>(stored, n, slope, inter, out);
      return true;
    } else {
      return false;
    }
  }

  // Bytes per voxel of the accepted NIfTI types; 0 for any other.
  static int BytesOfNiftiType(int datatype) {
    switch (datatype) {
      case 2: case 256: return 1;
      case 4: case 512: return 2;
      case 8: case 16: case 768: return 4;
      case 64: return 8;
      default: return 0;
    }
  }

  // In a compressed file every byte before the voxels is decompressed to
  // reach them: at most this many (or as many as the voxels take, when more).
  static constexpr std::int64_t kMaxCompressedSkip = std::int64_t(64) << 20;

  // The header of the file the readers open for `name` (GetFilenameCheckGz,
  // stored in `resolved`), without voxels and without its extensions, which
  // are never read (whatever sizes they announce); null with an error line
  // naming `name` when there is no image to read into or the header cannot be
  // read. nifticlib's own messages are silenced; the line carries the cause
  // instead. The record's voxel offset is the one the voxels are read from; a
  // warning about it is appended to `warnings`. A compressed voxel file whose
  // voxels start beyond kMaxCompressedSkip bytes and beyond the size of the
  // voxels themselves is refused here, before anything is decompressed.
  // `valueWarnings`, when given, receives the texts (after the image's name)
  // of the warning lines about a rescale that gives no values
  // (RescaleFieldWarnings), `interceptUnread` whether its scl_inter was read
  // as 0 for being no number.
  static nifti_image* ReadHeader(const void* image, const std::string& name, std::string& resolved,
                                 std::string& warnings, std::string* valueWarnings = nullptr,
                                 bool* interceptUnread = nullptr) {
    if (image == nullptr) {
      std::cerr << "error: Open nifti image " << name << " failed: no image to read into\n";
      return nullptr;
    }
    resolved = GetFilenameCheckGz(name);
    if (!kvr::CheckRegularFile(resolved)) return nullptr;
    // Some of nifticlib's header checks print whatever its debug level, so a
    // header that would fail them is never handed to it. The record is built
    // from the header bytes read here, as nifti_image_read builds it, but
    // without reading the extensions behind the header into memory.
    float voxOffset = 0;
    nifti_1_header header;
    std::string fault = HeaderFault(resolved, voxOffset, header);
    nifti_image* nim = nullptr;
    if (fault.empty()) {
      nifti_set_debug_level(0);
      char* headerName = nifti_findhdrname(resolved.c_str());
      if (headerName != nullptr) nim = nifti_convert_nhdr2nim(header, headerName);
      std::free(headerName);
      if (nim == nullptr) fault = "malformed NIfTI-1 header";
    }
    double toMm = 1;
    if (nim != nullptr) {
      toMm = UseLengthUnit(header, nim, resolved, warnings);
      UseSingleSliceSformAxis(nim, resolved, warnings);
      fault = QformFault(header, nim, resolved, warnings);
      if (fault.empty()) fault = PixdimFault(header, nim, resolved, warnings, toMm);
      if (!fault.empty()) {
        nifti_image_free(nim);
        nim = nullptr;
      }
    }
    if (nim == nullptr) {
      std::cerr << "error: Open nifti image " << name << " failed: " << fault << "\n";
      return nullptr;
    }
    // The voxels start at byte (int)vox_offset; in a single file never before
    // byte 352, the end of the header and its extension flag (nifticlib
    // would start at 348).
    int offset = static_cast<int>(voxOffset);
    const bool single = nim->iname != nullptr && nim->fname != nullptr && std::strcmp(nim->iname, nim->fname) == 0;
    if (single && offset < 352) {
      warnings += "warning: " + resolved + ": vox_offset " + kvr::FormatC("%g", voxOffset) +
                  " is below 352; the voxels are read from byte 352, where a single-file NIfTI-1 image holds "
                  "them\n";
      offset = 352;
    }
    nim->iname_offset = offset;
    if (valueWarnings != nullptr) {
      float slope, inter;
      std::memcpy(&slope, &header.scl_slope, 4);
      std::memcpy(&inter, &header.scl_inter, 4);
      if (nim->byteorder != nifti_short_order()) {
        nifti_swap_4bytes(1, &slope);
        nifti_swap_4bytes(1, &inter);
      }
      *valueWarnings += RescaleFieldWarnings(slope, inter);
      if (interceptUnread != nullptr) *interceptUnread = ValidSlope(slope) && !std::isfinite(inter);
    }
    if (nim->iname != nullptr && nifti_is_gzfile(nim->iname)) {
      double bytes = nim->nbyper;
      for (int i = 1; i <= 7 && i <= nim->dim[0]; ++i) bytes *= nim->dim[i] > 1 ? nim->dim[i] : 1;
      if (offset > kMaxCompressedSkip && offset > bytes) {
        std::cerr << "error: Open nifti image " << name << " failed: its voxels start at byte " << offset
                  << " (vox_offset) of the compressed data, beyond the " << kMaxCompressedSkip
                  << " bytes (or the size of the voxels, " << kvr::FormatC("%.0f", bytes)
                  << " bytes) that are decompressed to reach them; a decompressed copy of the file can be read\n";
        nifti_image_free(nim);
        return nullptr;
      }
    }
    return nim;
  }

  // Whether a header's scl_slope states a rescale: a finite number other
  // than 0 (0 means none, as does a slope that is not a number: nibabel's
  // mark of an unset one).
  static bool ValidSlope(float slope) { return slope != 0.0f && std::isfinite(slope); }

  // The texts of the warning lines, each after the image's name, for a
  // header's scl_slope and scl_inter as stored that give no values: an
  // intercept that is no number beside a valid slope (nibabel refuses such
  // a file) is read as 0, an infinite slope as none (as nibabel reads it);
  // "" for any other.
  static std::string RescaleFieldWarnings(float slope, float inter) {
    if (ValidSlope(slope) && !std::isfinite(inter))
      return "its scl_inter is " + kvr::FormatC("%g", static_cast<double>(inter)) + " (scl_slope " +
             kvr::FormatC("%.7g", static_cast<double>(slope)) +
             "), which gives no values: the intercept is read as 0, each value as the stored one times the slope "
             "(nibabel refuses such a file)\n";
    if (std::isinf(slope))
      return "its scl_slope is " + kvr::FormatC("%g", static_cast<double>(slope)) +
             ", which gives no values: the values are read as stored, without a rescale (as nibabel reads them)\n";
    return "";
  }

  // The quaternion of a header's qform as stored (quatern_b, _c, _d and the
  // offsets qoffset_x, _y, _z), which nifticlib reads as 0 where a field is
  // no number, and where b^2 + c^2 + d^2 exceeds 1 as the half turn about
  // (b, c, d). Such a qform is never read: where the record `nim` (built from
  // `header`) uses it (qform_code above 0) and its sform is valid (sform_code
  // above 0, finite and not singular), the sform is used in its place, with a
  // warning line for the file `path` appended to `warnings`; otherwise returns
  // why the file cannot be read. The sum may exceed 1 by float rounding
  // (3 float epsilons, as nibabel allows): such a quaternion is read as
  // nifticlib reads it. "" when the qform is used, or not used at all.
  static std::string QformFault(const nifti_1_header& header, nifti_image* nim, const std::string& path,
                                std::string& warnings) {
    if (nim->qform_code < 1) return "";
    float q[6] = {header.quatern_b, header.quatern_c, header.quatern_d,
                  header.qoffset_x, header.qoffset_y, header.qoffset_z};
    if (nim->byteorder != nifti_short_order()) nifti_swap_4bytes(6, q);
    bool finite = true;
    for (float v : q) finite = finite && std::isfinite(v);
    const double sum = static_cast<double>(q[0]) * q[0] + static_cast<double>(q[1]) * q[1] +
                       static_cast<double>(q[2]) * q[2];
    const double kRounding = 3.0 * FLT_EPSILON;
    if (finite && sum <= 1.0 + kRounding) return "";
    const std::string what =
        finite ? kvr::FormatC("its qform's quaternion is no rotation (quatern_b, _c, _d = %g, %g, %g: b^2 + c^2 + "
                              "d^2 = %g, beyond 1)", q[0], q[1], q[2], sum)
               : kvr::FormatC("its qform is not finite (quatern_b, _c, _d = %g, %g, %g; qoffset_x, _y, _z = %g, "
                              "%g, %g)", q[0], q[1], q[2], q[3], q[4], q[5]);
    return SformInPlaceOfQform(nim, path, what, warnings);
  }

  // Where the qform of the record `nim` cannot be read (`what` says why), its
  // sform is used in its place when valid (sform_code above 0, finite and not
  // singular), with a warning line for the file `path` appended to
  // `warnings`, and "" returned; otherwise returns why the file cannot be read.
  static std::string SformInPlaceOfQform(nifti_image* nim, const std::string& path, const std::string& what,
                                         std::string& warnings) {
    bool sform = nim->sform_code >= 1;
    kvrImageInfo grid;
    for (int r = 0; r < 4 && sform; ++r)
      for (int c = 0; c < 4; ++c) {
        grid.fImageToWorldMatrix[r][c] = nim->sto_xyz.m[r][c];
        sform = sform && std::isfinite(nim->sto_xyz.m[r][c]);
      }
    if (sform && !kvr::SingularGrid(grid)) {
      warnings += "warning: " + path + ": " + what + "; its sform is used in its place\n";
      nim->qform_code = 0;
      return "";
    }
    return what + (nim->sform_code >= 1 ? "; its sform is not valid either"
                                         : "; it has no sform (sform_code 0) to use in its place");
  }

  // Millimetres in one length unit of a header's xyzt_units (its bits 0-2):
  // metres 1000, micrometres 0.001, millimetres and no unit stated (0) 1;
  // 0 for the codes that name no length unit (4 to 7).
  static double MillimetresOfLengthUnit(int code) {
    switch (code) {
      case 0: case NIFTI_UNITS_MM: return 1;
      case NIFTI_UNITS_METER: return 1000;
      case NIFTI_UNITS_MICRON: return 0.001;
      default: return 0;
    }
  }

  // Holds the lengths of the record `nim` (built from `header`) in mm, as
  // ITK-based readers do: where the file states its lengths in metres or
  // micrometres (xyzt_units), its voxel sizes (pixdim[1] to [3] given, finite
  // and not 0), qform offsets and sform are converted from that unit, with
  // one warning line for the file `path` appended to `warnings`; a unit code
  // that names no length is read as mm with a warning; no unit stated (0) is
  // read as mm silently. Returns the millimetres of the file's unit (1 when
  // nothing was converted). The time unit is kept as stated.
  static double UseLengthUnit(const nifti_1_header& header, nifti_image* nim, const std::string& path,
                              std::string& warnings) {
    const int code = XYZT_TO_SPACE(static_cast<unsigned char>(header.xyzt_units));
    const double toMm = MillimetresOfLengthUnit(code);
    if (toMm == 0) {
      // The length code (the low three bits), as the unit lines below say it:
      // the time bits beside it name no length.
      warnings += "warning: " + path + ": its xyzt_units (" + std::to_string(code) +
                  ") names no length unit: its lengths are read in mm\n";
      return 1;
    }
    if (toMm == 1) return 1;
    warnings += "warning: " + path + ": its lengths are in " + (code == NIFTI_UNITS_MICRON ? "micrometres" : "metres") +
                " (xyzt_units " + std::to_string(code) + "): its voxel sizes and position are read in mm (" +
                kvr::FormatC("x %g", toMm) + "), and what is written of it is in mm\n";
    float p[4];
    std::memcpy(p, header.pixdim, sizeof(p));
    if (nim->byteorder != nifti_short_order()) nifti_swap_4bytes(4, p);
    for (int a = 1; a <= 3; ++a)
      if (std::isfinite(p[a]) && p[a] != 0.0f) nim->pixdim[a] = static_cast<float>(nim->pixdim[a] * toMm);
    nim->dx = nim->pixdim[1];
    nim->dy = nim->pixdim[2];
    nim->dz = nim->pixdim[3];
    nim->qoffset_x = static_cast<float>(nim->qoffset_x * toMm);
    nim->qoffset_y = static_cast<float>(nim->qoffset_y * toMm);
    nim->qoffset_z = static_cast<float>(nim->qoffset_z * toMm);
    if (nim->qform_code >= 1) {
      nim->qto_xyz = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
                                            nim->qoffset_y, nim->qoffset_z, nim->dx, nim->dy, nim->dz, nim->qfac);
    } else {
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) nim->qto_xyz.m[r][c] = static_cast<float>(nim->qto_xyz.m[r][c] * toMm);
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = static_cast<float>(nim->sto_xyz.m[r][c] * toMm);
    nim->xyz_units = NIFTI_UNITS_MM;
    return toMm;
  }

  // The thickness of a single slice given by an sform (sform_code above 0 in
  // the record `nim`), by kvr::UseSingleSliceColumn: an axis of one voxel
  // whose sform column is 0, not a number, infinite or negligible beside the
  // other two gives no thickness, as such a pixdim gives none, and is read as
  // 1 mm along the normal of the other two, with a warning line for the file
  // `path` appended to `warnings`, as the readers read such a pixdim
  // (kvr::UseUsableSliceThickness takes a thickness that is a number but no
  // usable one).
  static void UseSingleSliceSformAxis(nifti_image* nim, const std::string& path, std::string& warnings) {
    if (nim->sform_code < 1) return;
    for (int c = 0; c < 3; ++c) {
      const bool single = c + 1 > nim->dim[0] || nim->dim[c + 1] <= 1;
      if (!single) continue;
      double col[3][3];
      for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r) col[k][r] = nim->sto_xyz.m[r][k];
      const std::string warning = kvr::UseSingleSliceColumn(col, c, path, "sform");
      if (warning.empty()) continue;
      warnings += warning;
      for (int r = 0; r < 3; ++r) nim->sto_xyz.m[r][c] = static_cast<float>(col[c][r]);
    }
  }

  // The voxel sizes of a header's pixdim as stored, which nifticlib reads as
  // 1 where a field of an axis up to dim[0] is 0 or no number (a negative one
  // is kept, and taken by its size). pixdim[1] to [3] place the voxels where
  // the record `nim` (built from `header`) uses its qform or no orientation at
  // all (an sform gives its own sizes). Along an axis of more than one voxel,
  // a size that is no number is refused (no position follows from it) and 0,
  // no size given, is read as 1 mm with a warning; sizes beyond the bounds are
  // refused with the grid (kvr::FarGridFault). A qform whose size along such
  // an axis is no number or beyond the bounds gives way to a valid sform (as
  // nibabel's affine takes the sform). Along an axis of one voxel (a slice's
  // thickness), and for the spatial fields beyond dim[0] (a 2-D image's
  // pixdim[3] is its thickness), a size that is no usable one
  // (kvr::UsableVoxelSize) is read as 1 mm with a warning; a usable one is
  // held to single precision's reach with the grid
  // (kvr::UseUsableSliceThickness). pixdim[4], the time between the frames of
  // a series, is read as 1 where it is 0 or no number and by its size where
  // it is negative, with a warning (not read beyond dim[0]). A qfac
  // (pixdim[0]) other than 1 or -1 (or 0, the format's 1) is read as 1, as
  // nibabel reads it, with a warning (nifticlib takes its sign). The sizes
  // are taken in mm: the stored ones times `toMm`, the file's length unit
  // (UseLengthUnit). Warning lines naming the file `path` are appended to
  // `warnings`; returns why the file cannot be read, or "" when it can.
  static std::string PixdimFault(const nifti_1_header& header, nifti_image* nim, const std::string& path,
                                 std::string& warnings, double toMm) {
    float p[5];
    std::memcpy(p, header.pixdim, sizeof(p));
    if (nim->byteorder != nifti_short_order()) nifti_swap_4bytes(5, p);
    // Voxel sizes in mm (UseLengthUnit): a size given, finite and not 0, in
    // the file's length unit.
    for (int a = 1; a <= 3; ++a)
      if (std::isfinite(p[a]) && p[a] != 0.0f) p[a] = static_cast<float>(p[a] * toMm);
    // A qform whose voxel size along an axis of more than one voxel is no
    // number, or beyond the voxel sizes read, places nothing: a valid sform
    // is used in its place, as for a qform that is no rotation.
    if (nim->qform_code >= 1)
      for (int a = 1; a <= 3 && a <= nim->dim[0]; ++a) {
        if (nim->dim[a] <= 1) continue;
        const bool none = !std::isfinite(p[a]);
        if (!none && (p[a] == 0.0f || kvr::UsableVoxelSize(p[a]))) continue;
        const std::string value = "pixdim[" + std::to_string(a) + "] is " + kvr::FormatC("%g", static_cast<double>(p[a]));
        const std::string field = value + ", which gives no voxel size along axis " + std::to_string(a);
        const std::string what =
            none ? field + " to its qform"
                 : value + ", which gives its qform no voxel size read along axis " + std::to_string(a) +
                       kvr::FormatC(" (%g to %g mm)", static_cast<double>(kvr::kMinVoxelMillimetres),
                                    static_cast<double>(kvr::kMaxVoxelMillimetres));
        if (SformInPlaceOfQform(nim, path, what, warnings).empty()) break;
        // Without one, a size beyond the bounds is refused with the grid.
        if (none) return field;
      }
    const bool placed = nim->qform_code >= 1 || nim->sform_code < 1;
    bool rebuild = false;
    for (int a = 1; a <= 4; ++a) {
      const bool beyond = a > nim->dim[0];
      const bool single = beyond || nim->dim[a] <= 1;
      const std::string field = "pixdim[" + std::to_string(a) + "] is " + kvr::FormatC("%g", static_cast<double>(p[a]));
      if (a == 4) {
        if (!beyond && !single && !(std::isfinite(p[a]) && p[a] > 0.0f)) {
          const bool none = !std::isfinite(p[a]) || p[a] == 0.0f;
          warnings += "warning: " + path + ": " + field + (none ? ", no time between its frames" : "") + ": " +
                      kvr::FormatC("%g", none ? 1.0 : std::fabs(static_cast<double>(p[a]))) + " is used for it\n";
        }
        continue;
      }
      if (!placed) continue;
      if (!single) {
        if (!std::isfinite(p[a])) return field + ", which gives no voxel size along axis " + std::to_string(a);
        if (p[a] == 0.0f)
          warnings += "warning: " + path + ": " + field + " (no voxel size given): 1 mm is used along axis " +
                      std::to_string(a) + "\n";
      } else if (!kvr::UsableVoxelSize(p[a])) {
        warnings += "warning: " + path + ": " + field + ", no thickness of its single slice (" +
                    kvr::FormatC("%g to %g mm", static_cast<double>(kvr::kMinVoxelMillimetres),
                                 static_cast<double>(kvr::kMaxVoxelMillimetres)) +
                    "): 1 mm is used for it\n";
        nim->pixdim[a] = 1.0f;
        rebuild = true;
      }
    }
    if (nim->qform_code >= 1 && !(p[0] == 0.0f || p[0] == 1.0f || p[0] == -1.0f)) {
      warnings += "warning: " + path + ": pixdim[0] (qfac) is " + kvr::FormatC("%g", static_cast<double>(p[0])) +
                  ", neither 1 nor -1: it is read as 1, as nibabel reads it (nifticlib takes its sign)\n";
      nim->qfac = 1.0f;
      rebuild = true;
    }
    if (rebuild) {
      nim->dx = nim->pixdim[1];
      nim->dy = nim->pixdim[2];
      nim->dz = nim->pixdim[3];
      if (nim->qform_code >= 1)
        nim->qto_xyz = nifti_quatern_to_mat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x,
                                              nim->qoffset_y, nim->qoffset_z, nim->dx, nim->dy, nim->dz, nim->qfac);
    }
    return "";
  }

  // Why the header of the file `path` cannot be read, from the header's own
  // fields; empty when these checks find nothing wrong. `voxOffset` receives
  // the header's vox_offset, which is then a usable offset, and `header` the
  // header's bytes as stored.
  static std::string HeaderFault(const std::string& path, float& voxOffset, nifti_1_header& header) {
    if (kvr::RegularFileSize(path) < 0) return "no such file";
    unsigned char h[348];
    znzFile fp = znzopen(path.c_str(), "rb", nifti_is_gzfile(path.c_str()));
    if (znz_isnull(fp)) return "the file cannot be opened";
    // A count of -1 (as a size) reports a compressed stream that cannot be
    // decoded.
    const std::ptrdiff_t got = static_cast<std::ptrdiff_t>(znzread(h, 1, sizeof(h), fp));
    znzclose(fp);
    if (got < 0) return "the compressed data is corrupt";
    if (got < static_cast<std::ptrdiff_t>(sizeof(h)))
      return "the file is shorter than a NIfTI-1 header (" + std::to_string(got) + " of 348 bytes)";
    static_assert(sizeof(header) == sizeof(h), "a NIfTI-1 header has 348 bytes");
    std::memcpy(&header, h, sizeof(h));
    std::int32_t size;
    std::memcpy(&size, h, 4);
    bool swap = false;
    if (size != 348) {
      std::int32_t swapped = size;
      nifti_swap_4bytes(1, &swapped);
      if (swapped == 348) {
        swap = true;
      } else if (size == 540 || swapped == 540) {
        return "it is a NIfTI-2 file, which is not supported";
      } else {
        return "not a NIfTI-1 file (header size field " + std::to_string(size) + ", not 348)";
      }
    }
    auto field = [&](int offset) {
      std::int16_t v;
      std::memcpy(&v, h + offset, 2);
      if (swap) nifti_swap_2bytes(1, &v);
      return static_cast<int>(v);
    };
    const int ndim = field(40);
    if (ndim < 1 || ndim > 7) return "dimension count " + std::to_string(ndim) + " outside 1 to 7";
    if (field(42) < 1) return "size " + std::to_string(field(42)) + " on axis 1";
    const int datatype = field(70);
    int bytes = 0, swapSize = 0;
    nifti_datatype_sizes(datatype, &bytes, &swapSize);
    if (datatype == DT_BINARY || bytes == 0) return "unknown data-type code " + std::to_string(datatype);
    std::memcpy(&voxOffset, h + 108, 4);
    if (swap) nifti_swap_4bytes(1, &voxOffset);
    if (!(voxOffset >= 0.0f && voxOffset < 2147483648.0f))
      return "vox_offset " + kvr::FormatC("%g", voxOffset) + " is not a usable offset of the voxels (0 to 2147483647 bytes)";
    return "";
  }

  // Voxel count of a record filled by SetImageInfoFromNIFTI.
  static bool CountVoxels(const kvrImageInfo& info, const std::string& name, std::int64_t& n) {
    const std::int64_t s[4] = {info.iSize[0], info.iSize[1], info.iSize[2], info.iSize[3]};
    if (!kvr::CheckedProduct(s, 4, INT_MAX, n)) {
      std::cerr << "error: Open nifti image " << name << " failed because its size overflows\n";
      return false;
    }
    return true;
  }

  // Reads the voxels of a header-only record from its voxel offset. The file
  // must be able to hold them (an uncompressed file long enough, a compressed
  // one not expanding beyond deflate's largest ratio) and must deliver every
  // byte: a short stream is refused, never padded, and so is a compressed
  // stream that cannot be decoded up to its end (its checksum included).
  // Non-finite floating voxels are kept as stored and, unless
  // `keepNonFinite`, counted into `nonFinite`: the conversions into pixels
  // read them as the value 0.
  static bool LoadVoxels(nifti_image* nim, const std::string& name, std::int64_t n, bool keepNonFinite = false,
                         kvr::NonFiniteCount* nonFinite = nullptr) {
    if (nim->nvox != static_cast<std::size_t>(n) || nim->nbyper < 1 || nim->iname == nullptr ||
        nim->iname_offset < 0) {
      std::cerr << "error: Open nifti image " << name << " failed: inconsistent header\n";
      return false;
    }
    if (!kvr::CheckRegularFile(nim->iname)) return false;
    const std::string missing = kvr::MissingPairVoxelFile(nim->iname);
    if (!missing.empty()) {
      std::cerr << "error: Open nifti image " << name << " failed: " << missing << "\n";
      return false;
    }
    const std::int64_t bytes = n * nim->nbyper;
    const std::int64_t size = kvr::RegularFileSize(nim->iname);
    const bool gz = nifti_is_gzfile(nim->iname) != 0;
    const std::int64_t offset = nim->iname_offset;
    if (!gz && size >= 0 && offset > size) {
      std::cerr << "error: Open nifti image " << name << " failed: vox_offset " << offset
                << " lies beyond the end of the file (" << size << " bytes)\n";
      return false;
    }
    const bool fits = size >= 0 && (gz ? bytes + offset <= size * 1040 + 65536 : bytes + offset <= size);
    void* data = fits ? std::malloc(static_cast<std::size_t>(bytes)) : nullptr;
    if (fits && data == nullptr) {
      std::cerr << "error: Open nifti image " << name << " failed: cannot allocate " << n << " pixels\n";
      return false;
    }
    bool ok = data != nullptr;
    bool corrupt = false;
    if (ok) {
      znzFile fp = znzopen(nim->iname, "rb", gz ? 1 : 0);
      ok = !znz_isnull(fp);
      if (ok) {
        const bool placed = znzseek(fp, static_cast<znz_off_t>(offset), SEEK_SET) >= 0;
        // A count of -1 (as a size) reports a stream that cannot be decoded.
        const std::ptrdiff_t got =
            placed ? static_cast<std::ptrdiff_t>(znzread(data, 1, static_cast<std::size_t>(bytes), fp)) : 0;
        ok = placed && got == bytes;
        corrupt = gz && (!placed || got < 0);
        if (ok && gz) {
          unsigned char next;
          if (static_cast<std::ptrdiff_t>(znzread(&next, 1, 1, fp)) < 0) {
            ok = false;
            corrupt = true;
          }
        }
        znzclose(fp);
      }
    }
    if (!ok) {
      std::free(data);
      std::cerr << "error: Open nifti image " << name << " failed: "
                << (corrupt ? "the compressed data is corrupt"
                            : "the file holds less pixel data than its header announces")
                << "\n";
      return false;
    }
    if (nim->swapsize > 1 && nim->byteorder != nifti_short_order())
      nifti_swap_Nbytes(static_cast<std::size_t>(n), nim->swapsize, data);
    kvr::NonFiniteCount count;
    if (nim->datatype == DT_FLOAT32 && !keepNonFinite) count = kvr::CountNonFinite<float>(data, n);
    if (nim->datatype == DT_FLOAT64 && !keepNonFinite) count = kvr::CountNonFinite<double>(data, n);
    if (nonFinite != nullptr) *nonFinite = count;
    std::free(nim->data);
    nim->data = data;
    return true;
  }
};

// Compiled once, in the library (kvrImageNiftiT.cpp).
extern template class kvrImageNiftiT<short>;
extern template class kvrImageNiftiT<float>;
extern template bool kvrImageNiftiT<short>::OpenImageSafe<short, 0>(kvrImageDataT<short>*, std::string);
