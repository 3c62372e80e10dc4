#pragma once
// Bodies of the image-reader fuzz targets. Each writes the input bytes to a
// file of its own in a private temporary directory, runs the readers on it and
// checks what a successful read produced. The libFuzzer programs of this
// directory call them, and the ordinary test suite replays the saved corpora
// through them.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>

#include "kvrImageIO.h"

namespace kvrfuzz {

// Removes the folder `dir` with everything in it once this process has ended,
// however it ends: also through _Exit, as libFuzzer ends a run at a crash, an
// out-of-memory or a timeout report (exit handlers skipped), or by a signal. A
// helper process reads a pipe whose writing end only this process holds (it
// is closed on exec) and removes the folder when the pipe closes. False when
// the helper cannot be started.
inline bool RemoveWhenProcessEnds(const std::string& dir) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", "cat >/dev/null; exec rm -rf -- \"$0\"", dir.c_str(), nullptr};
  pid_t pid = 0;
  const bool started = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  if (!started) ::close(ends[1]);
  return started;
}

// The directory the bodies write into: a folder of this process's own under
// TEST_TMPDIR (set by the test runner), else TMPDIR, else /tmp, created on
// first use and removed with every file in it at exit, or after the process
// has ended in any other way (RemoveWhenProcessEnds). When it cannot be made
// the process stops: writing into a shared folder instead would let parallel
// runs overwrite each other's files.
inline const std::string& WorkDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TEST_TMPDIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvrfuzz_XXXXXX";
    if (::mkdtemp(&tmpl[0]) == nullptr) {
      std::fprintf(stderr, "error: cannot make a temporary folder %s\n", tmpl.c_str());
      std::abort();
    }
    return tmpl;
  }();
  static const bool cleanup = [] {
    RemoveWhenProcessEnds(dir);
    std::atexit([] {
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

// A stream buffer that writes into a C stream.
class CStreamBuffer : public std::streambuf {
 public:
  explicit CStreamBuffer(std::FILE* f) : f_(f) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(traits_type::to_char_type(c), f_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), f_));
  }

 private:
  std::FILE* f_;
};

// What fn writes on standard error through std::cerr and the C library's
// stderr stream (the messages of this library and of nifticlib), caught in
// memory in the order written; fn runs in any case. File descriptor 2 itself
// is left alone: a sanitizer or libFuzzer report raised while fn runs is
// written there directly and reaches the fuzzer's output.
template <class Fn>
std::string StandardErrorOf(Fn&& fn) {
  std::cerr.flush();
  std::fflush(stderr);
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* memory = ::open_memstream(&bytes, &size);
  if (memory == nullptr) {
    fn();
    return std::string();
  }
  CStreamBuffer buffer(memory);
  {
    // Both streams are given back however fn returns.
    struct Redirect {
      std::streambuf* cerrBuffer;
      std::FILE* cStream;
      ~Redirect() {
        stderr = cStream;
        std::cerr.rdbuf(cerrBuffer);
      }
    } redirect{std::cerr.rdbuf(&buffer), stderr};
    stderr = memory;
    fn();
  }
  std::fclose(memory);
  std::string text(bytes != nullptr ? bytes : "", size);
  std::free(bytes);
  return text;
}

// A reader's report: whole lines, each an "error: " or a "warning: " line
// (nothing of a library's own), no error after a successful read, at most one
// after a refusal, and exactly one when the refusal must be reported.
inline bool CleanReport(const std::string& text, bool ok, bool mustReport) {
  int errors = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    if (text.compare(start, 7, "error: ") == 0)
      ++errors;
    else if (text.compare(start, 9, "warning: ") != 0)
      return false;
    start = end + 1;
  }
  if (ok) return errors == 0;
  return mustReport ? errors == 1 : errors <= 1;
}

// Runs one reader: a successful read must give a consistent image, and the
// report must be clean (a refusal reported when mustReport).
template <class T, class Read>
bool CheckRead(kvrImageDataT<T>& img, Read&& read, bool mustReport) {
  bool ok = false;
  const std::string report = StandardErrorOf([&] { ok = read(); });
  if (!CleanReport(report, ok, mustReport)) {
    std::fprintf(stderr, "unclean report (%s):\n%s", ok ? "read" : "refused", report.c_str());
    return false;
  }
  return !ok || ImageIsConsistent(img);
}

// NIfTI-1 through the converting 16-bit path and the float reader. Inputs
// that start with the gzip signature are named ".nii.gz".
inline bool FuzzNifti(const std::uint8_t* data, std::size_t size) {
  const bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  const std::string name = WorkDir() + (gz ? "/n.nii.gz" : "/n.nii");
  std::remove((WorkDir() + (gz ? "/n.nii" : "/n.nii.gz")).c_str());
  if (!WriteFile(name, data, size)) return true;
  kvrImageDataT<short> s;
  if (!CheckRead(s, [&] { return kvr::OpenImageSafe<short>(&s, name); }, true)) return false;
  // The float reader refuses other pixel sizes silently.
  kvrImageDataT<float> f;
  return CheckRead(f, [&] { return kvr::OpenImage<float>(&f, name); }, false);
}

// GIPL in both instantiations, and the header reader.
inline bool FuzzGipl(const std::uint8_t* data, std::size_t size) {
  const std::string name = WorkDir() + "/g.gipl";
  if (!WriteFile(name, data, size)) return true;
  kvrImageDataT<short> s;
  if (!CheckRead(s, [&] { return kvr::OpenImage<short>(&s, name); }, true)) return false;
  kvrImageDataT<float> f;
  if (!CheckRead(f, [&] { return kvr::OpenImage<float>(&f, name); }, true)) return false;
  kvrImageInfo info;
  bool read = false;
  const std::string report = StandardErrorOf([&] { read = kvrImageGiplT<short>::ReadHeader(info, name, true); });
  return CleanReport(report, read, true);
}

// Analyze 7.5: the first 348 bytes are the header file, the rest the pixel
// file.
inline bool FuzzAnalyze(const std::uint8_t* data, std::size_t size) {
  const std::size_t hdr = size < 348 ? size : 348;
  if (!WriteFile(WorkDir() + "/a.hdr", data, hdr) || !WriteFile(WorkDir() + "/a.img", data + hdr, size - hdr))
    return true;
  const std::string name = WorkDir() + "/a.hdr";
  kvrImageDataT<short> s;
  if (!CheckRead(s, [&] { return kvrImageGiplT<short>::OpenImage(&s, name); }, true)) return false;
  kvrImageDataT<float> f;
  if (!CheckRead(f, [&] { return kvrImageGiplT<float>::OpenImage(&f, name); }, true)) return false;
  kvrImageInfo info;
  bool read = false;
  const std::string report =
      StandardErrorOf([&] { read = kvrImageGiplT<float>::ReadHeader(info, WorkDir() + "/a.img", false); });
  return CleanReport(report, read, true);
}

}  // namespace kvrfuzz
