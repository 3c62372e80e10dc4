#pragma once
// Bodies of the image-reader fuzz targets. Each writes the input bytes to a
// file of its own in a private temporary directory, runs the readers on it and
// checks what a successful read produced. The libFuzzer programs of this
// directory call them, and the ordinary test suite replays the saved corpora
// through them.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kvrImageIO.h"

namespace kvrfuzz {

// The directory the bodies write into, created on first use and removed with
// every file in it at exit.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvrfuzz_XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr) return std::string(".");
    return tmpl;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      if (dir == ".") return;
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

inline bool WriteFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// What a successful read must leave: a buffer holding exactly the pixels of
// the sizes in the record, every one of them readable.
template <class T>
bool ImageIsConsistent(const kvrImageDataT<T>& img) {
  if (img.IsEmpty()) return false;
  const int* s = img.GetImageSize();
  std::int64_t n = 1;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < 1) return false;
    n *= s[i];
  }
  if (n != img.GetNumberOfPixels() || img.GetDimension() < 1 || img.GetDimension() > 4) return false;
  const T* p = img.GetImageData();
  double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(p[i]);
  volatile double sink = sum;  // every pixel is read
  (void)sink;
  return true;
}

// NIfTI-1 through the converting 16-bit path and the float reader. Inputs
// that start with the gzip signature are named ".nii.gz".
inline bool FuzzNifti(const std::uint8_t* data, std::size_t size) {
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string name = WorkDir() + (gz ? "/n.nii.gz" : "/n.nii");
  std::remove((WorkDir() + (gz ? "/n.nii" : "/n.nii.gz")).c_str());
  if (!WriteFile(name, data, size)) return true;
  kvrImageDataT<short> s;
  if (kvr::OpenImageSafe<short>(&s, name) && !ImageIsConsistent(s)) return false;
  kvrImageDataT<float> f;
  if (kvr::OpenImage<float>(&f, name) && !ImageIsConsistent(f)) return false;
  return true;
}

// GIPL in both instantiations, and the header reader.
inline bool FuzzGipl(const std::uint8_t* data, std::size_t size) {
  const std::string name = WorkDir() + "/g.gipl";
  if (!WriteFile(name, data, size)) return true;
  kvrImageDataT<short> s;
  if (kvr::OpenImage<short>(&s, name) && !ImageIsConsistent(s)) return false;
  kvrImageDataT<float> f;
  if (kvr::OpenImage<float>(&f, name) && !ImageIsConsistent(f)) return false;
  kvrImageInfo info;
  kvrImageGiplT<short>::ReadHeader(info, name, true);
  return true;
}

// Analyze 7.5: the first 348 bytes are the header file, the rest the pixel
// file.
inline bool FuzzAnalyze(const std::uint8_t* data, std::size_t size) {
  const std::size_t hdr = size < 348 ? size : 348;
  if (!WriteFile(WorkDir() + "/a.hdr", data, hdr) || !WriteFile(WorkDir() + "/a.img", data + hdr, size - hdr))
    return true;
  const std::string name = WorkDir() + "/a.hdr";
  kvrImageDataT<short> s;
  if (kvrImageGiplT<short>::OpenImage(&s, name) && !ImageIsConsistent(s)) return false;
  kvrImageDataT<float> f;
  if (kvrImageGiplT<float>::OpenImage(&f, name) && !ImageIsConsistent(f)) return false;
  kvrImageInfo info;
  kvrImageGiplT<float>::ReadHeader(info, WorkDir() + "/a.img", false);
  return true;
}

}  // namespace kvrfuzz
