#pragma once
// Opening and saving images with the file format chosen by the name's
// extension: "gipl" (GIPL), "nii" and "nii.gz" (NIfTI-1). Openers compare the
// extension exactly (case counts); the saver folds it to lower case and writes
// any other name as compressed NIfTI-1 under the name followed by ".nii.gz".
// The openers also read a NIfTI-1 pair ("hdr" or "img", a header with the
// magic "ni1"); an Analyze 7.5 pair (no such magic) is read only by
// kvrImageGiplT, which places it by its own convention (see
// docs/image-files.md, "Where images land").

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageGiplT.h"
#include "kvrImageNiftiT.h"
#include "kvrUtil.h"

namespace kvr {

// Prints what the reader said of the values of the image read from the file
// `name` (its GetStoreWarning and GetStoreNote): a "warning: " line on
// standard error for each line of the warning, a "note: " line on standard
// output at a verbosity above 0. Each names the image by `role` ("the source
// image", "the target mask") followed by the file, or by the file alone when
// `role` is empty. Whoever reads an image calls it once for it.
template <class T>
void ReportImageStore(const kvrImageDataT<T>& image, const std::string& name, const std::string& role = "") {
  const std::string who = role.empty() ? name : role + " " + name;
  const std::string& warning = image.GetStoreWarning();
  for (std::size_t from = 0; from < warning.size();) {
    const std::size_t end = std::min(warning.find('\n', from), warning.size());
    std::cerr << "warning: " << who << ": " << warning.substr(from, end - from) << "\n";
    from = end + 1;
  }
  if (!image.GetStoreNote().empty() && glbVerboseOutput > 0) std::cout << "note: " << who << ": " << image.GetStoreNote();
}

// Reads an image whose stored pixels have the size of T. Other extensions (and
// Analyze 7.5 pairs) give false without a message. What the 16-bit store did
// is said naming the file (ReportImageStore).
template <class T>
bool OpenImage(kvrImageDataT<T>* image, std::string name) {
  const std::string e = GetExtension(name);
  bool ok = false;
  if (e == "gipl") {
    ok = kvrImageGiplT<T>::OpenImage(image, name);
  } else if (e == "nii" || e == "nii.gz") {
    ok = kvrImageNiftiT<T>::OpenImage(image, name);
  } else {
    const std::string header = Nifti1PairHeader(name);
    if (!header.empty()) ok = kvrImageNiftiT<T>::OpenImage(image, header);
  }
  if (ok) ReportImageStore(*image, name);
  return ok;
}

// Reads a float image that holds a transformation (control points, field
// components): every pixel must be a finite number, else false with an error
// line naming the file (the image then holds what was read). A NIfTI-1 file
// whose lengths are stated in metres or micrometres is refused with an error
// line: its values are lengths this library reads in mm. Other extensions
// give false without a message.
inline bool OpenTransformImage(kvrImageDataT<float>* image, const std::string& name) {
  const std::string e = GetExtension(name);
  bool otherPixelSize = false;
  bool ok = false;
  const std::string header = Nifti1PairHeader(name);
  // Its values are lengths in mm, as this library writes them: a file whose
  // lengths are stated in another unit states none for its values.
  const bool nifti = e == "nii" || e == "nii.gz" || !header.empty();
  const int unit = nifti ? kvrImageNiftiT<float>::LengthUnitCode(header.empty() ? name : header) : 0;
  if (unit == NIFTI_UNITS_METER || unit == NIFTI_UNITS_MICRON) {
    std::cerr << "error: transformation image " << name << ": its lengths are in "
              << (unit == NIFTI_UNITS_MICRON ? "micrometres" : "metres") << " (xyzt_units " << unit
              << "), and its values (lengths in mm) cannot be read in that unit: write it in mm\n";
    return false;
  }
  if (e == "gipl") ok = kvrImageGiplT<float>::OpenImage(image, name);
  if (e == "nii" || e == "nii.gz") ok = kvrImageNiftiT<float>::OpenImage(image, name, otherPixelSize, true);
  if (!header.empty()) ok = kvrImageNiftiT<float>::OpenImage(image, header, otherPixelSize, true);
  if (!ok) return false;
  const float* p = image->GetImageData();
  const std::int64_t n = image->GetNumberOfPixels();
  for (std::int64_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) {
      std::cerr << "error: transformation image " << name << ": pixel " << i << " is not a finite number\n";
      return false;
    }
  return true;
}

// Reads a 16-bit image; NIfTI files of any stored type are converted. What
// the 16-bit store did is said once, naming the image by `role` ("the target
// image") and the file, or by the file alone (ReportImageStore).
template <class T>
bool OpenImageSafe(kvrImageDataT<T>* image, std::string name, const std::string& role = "") {
  static_assert(std::is_same<T, short>::value, "OpenImageSafe reads 16-bit images");
  const std::string e = GetExtension(name);
  const std::string header = Nifti1PairHeader(name);
  bool ok = false;
  if (e == "gipl") {
    ok = kvrImageGiplT<T>::OpenImage(image, name);
  } else if (e == "nii" || e == "nii.gz" || !header.empty()) {
    // The converting reader runs only for a file refused for its pixel size,
    // so a fault is reported once.
    const std::string file = header.empty() ? name : header;
    bool otherPixelSize = false;
    ok = kvrImageNiftiT<T>::OpenImage(image, file, otherPixelSize) ||
         (otherPixelSize && kvrImageNiftiT<T>::OpenImageSafe(image, file));
  }
  if (ok) ReportImageStore(*image, name, role);
  return ok;
}

// Makes pixel 0 mean the value 0 and every pixel keep the sign of its value,
// as a mask is read (a voxel is inside where its value is above 0): a 16-bit
// image held through a rescale with an intercept (a uint16 mask, a float one)
// is stored again through value = pixel * slope, a value within half a step of
// 0 taking pixel 0 and any other a pixel of its sign (at least 1 from 0).
// Images held as whole numbers, or through a rescale without an intercept,
// stay as they are.
inline void HoldSignInPixels(kvrImageDataT<short>& image) {
  const kvrImageInfo before = *image.GetImageInfo();
  if (image.IsEmpty() || before.fRescaleIntercept == 0.0f || !(before.fRescaleSlope > 0)) return;
  const long double low = before.PixelToValue(image.GetPixelGreyscaleMin());
  const long double high = before.PixelToValue(image.GetPixelGreyscaleMax());
  const long double largest = std::max(std::fabs(low), std::fabs(high));
  const long double zero = before.fRescaleSlope / 2.0L;
  ShortRescale r;
  if (largest > zero) {
    r.slope = static_cast<float>(largest / 32767);
    while (largest / r.slope > 32767.0L) r.slope = std::nextafter(r.slope, HUGE_VALF);
  }
  short* p = image.GetImageData();
  for (std::int64_t i = 0, n = image.GetNumberOfPixels(); i < n; ++i) {
    const long double v = before.PixelToValue(p[i]);
    short q = 0;
    if (std::fabs(v) > zero) {
      q = StoreRescaled(v, r);
      if (q == 0) q = v > 0 ? 1 : -1;
    }
    p[i] = q;
  }
  kvrImageInfo rescale;
  rescale.fRescaleSlope = r.slope;
  rescale.fRescaleIntercept = 0;
  image.CopyIntensityRescaleInfoFrom(&rescale);
}

// Writes the image with the data-type code `code` (pixel size sizeof(T)).
template <class T>
bool SaveImage(const kvrImageDataT<T>* image, unsigned short code, std::string name) {
  if (image == nullptr) {
    std::cerr << "error: try to save zero pointer image\n";
    return false;
  }
  std::string e = GetExtension(name);
  case_lower(e);
  if (e == "gipl") return kvrImageGiplT<T>::SaveImage(image, code, name);
  if (e == "nii" || e == "nii.gz") return kvrImageNiftiT<T>::SaveImage(image, code, name);
  const std::string renamed = (name.size() > 1 && name.back() == '.') ? name + "nii.gz" : name + ".nii.gz";
  return kvrImageNiftiT<T>::SaveImage(image, code, renamed);
}

// Compiled once, in the library (kvrImageIO.cpp).
extern template void ReportImageStore<short>(const kvrImageDataT<short>&, const std::string&, const std::string&);
extern template void ReportImageStore<float>(const kvrImageDataT<float>&, const std::string&, const std::string&);
extern template bool OpenImage<short>(kvrImageDataT<short>*, std::string);
extern template bool OpenImage<float>(kvrImageDataT<float>*, std::string);
extern template bool OpenImageSafe<short>(kvrImageDataT<short>*, std::string, const std::string&);
extern template bool SaveImage<short>(const kvrImageDataT<short>*, unsigned short, std::string);
extern template bool SaveImage<float>(const kvrImageDataT<float>*, unsigned short, std::string);

}  // namespace kvr
