#pragma once
// Opening and saving images with the file format chosen by the name's
// extension: "gipl" (GIPL), "nii" and "nii.gz" (NIfTI-1). Openers compare the
// extension exactly (case counts); the saver folds it to lower case and writes
// any other name as compressed NIfTI-1 under the name followed by ".nii.gz".
// The openers also read a NIfTI-1 pair ("hdr" or "img", a header with the
// magic "ni1"); an Analyze 7.5 pair (no such magic) is read only by
// kvrImageGiplT, which places it by its own convention (see
// docs/image-files.md, "Where images land").

#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageGiplT.h"
#include "kvrImageNiftiT.h"
#include "kvrUtil.h"

namespace kvr {

// Reads an image whose stored pixels have the size of T. Other extensions (and
// Analyze 7.5 pairs) give false without a message.
template <class T>
bool OpenImage(kvrImageDataT<T>* image, std::string name) {
  const std::string e = GetExtension(name);
  if (e == "gipl") return kvrImageGiplT<T>::OpenImage(image, name);
  if (e == "nii" || e == "nii.gz") return kvrImageNiftiT<T>::OpenImage(image, name);
  const std::string header = Nifti1PairHeader(name);
  if (!header.empty()) return kvrImageNiftiT<T>::OpenImage(image, header);
  return false;
}

// Reads a float image that holds a transformation (control points, field
// components): every pixel must be a finite number, else false with an error
// line naming the file (the image then holds what was read). Other extensions
// give false without a message.
inline bool OpenTransformImage(kvrImageDataT<float>* image, const std::string& name) {
  const std::string e = GetExtension(name);
  bool otherPixelSize = false;
  bool ok = false;
  if (e == "gipl") ok = kvrImageGiplT<float>::OpenImage(image, name);
  if (e == "nii" || e == "nii.gz") ok = kvrImageNiftiT<float>::OpenImage(image, name, otherPixelSize, true);
  const std::string header = Nifti1PairHeader(name);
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

// Reads a 16-bit image; NIfTI files of any stored type are converted.
template <class T>
bool OpenImageSafe(kvrImageDataT<T>* image, std::string name) {
  static_assert(std::is_same<T, short>::value, "OpenImageSafe reads 16-bit images");
  const std::string e = GetExtension(name);
  if (e == "gipl") return kvrImageGiplT<T>::OpenImage(image, name);
  const std::string header = Nifti1PairHeader(name);
  if (e == "nii" || e == "nii.gz" || !header.empty()) {
    // The converting reader runs only for a file refused for its pixel size,
    // so a fault is reported once.
    const std::string file = header.empty() ? name : header;
    bool otherPixelSize = false;
    if (kvrImageNiftiT<T>::OpenImage(image, file, otherPixelSize)) return true;
    return otherPixelSize && kvrImageNiftiT<T>::OpenImageSafe(image, file);
  }
  return false;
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

}  // namespace kvr
