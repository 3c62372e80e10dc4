#pragma once
// The small valid files a fuzzed command line may name, and the turning of a
// fuzz input into an argument list: one token per line, the tokens that name
// one of those files turned into their paths in the private directory of
// kvrFuzzBodies.h, every other token holding a '/' dropped, so that no other
// file can be named.

#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvrFuzzBodies.h"

namespace kvrfuzz {

// The files a fuzzed command line may name.
inline const std::vector<std::string>& AlignInputNames() {
  static const std::vector<std::string> names = {"t.nii",  "s.nii.gz", "t.gipl", "s.gipl",  "m.nii",  "m.gipl",
                                                 "t2.nii", "s2.nii",   "m2.nii", "t4.nii",  "t1.nii", "c.nii",
                                                 "v.nii",  "p.AFF",    "p.MTX",  "p.mat",   "p.matrix"};
  return names;
}

// A smooth blob, shifted by `shift` voxels along x, on a grid of the given
// dimension; mask: 1 in a box around the middle, 0 elsewhere; constant: 100
// everywhere.
inline bool WriteAlignImage(const std::string& name, int dim, const int* size, const float* spacing, float shift,
                            bool mask, bool constant = false) {
  kvrImageInfo info;
  kvrImageDataT<short> image;
  if (!image.NewImage(dim, size, spacing, &info)) return false;
  const int* n = image.GetImageSize();
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) {
          const float dx = x - (n[0] - 1) / 2.0f - shift, dy = y - (n[1] - 1) / 2.0f, dz = z - (n[2] - 1) / 2.0f;
          short v = 0;
          if (constant)
            v = 100;
          else if (mask)
            v = (std::fabs(dx) < n[0] / 3.0f && std::fabs(dy) < n[1] / 3.0f) ? 1 : 0;
          else
            v = static_cast<short>(900.0f * std::exp(-(dx * dx + 1.5f * dy * dy + 2.0f * dz * dz) / 12.0f) + 50 * t);
          image.SetPixelByGreyscale(x, y, z, t, v);
        }
  return kvr::SaveImage<short>(&image, 15, name);
}

inline bool WriteText(const std::string& name, const std::string& text) {
  return WriteFile(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Writes the named inputs once; false when any cannot be written.
inline bool AlignInputsReady() {
  static const bool ready = [] {
    const std::string d = WorkDir() + "/";
    const int size3[4] = {12, 10, 8, 1}, size2[4] = {16, 12, 1, 1}, size4[4] = {6, 6, 4, 2};
    const int size1[4] = {20, 1, 1, 1}, sizeVoxel[4] = {1, 1, 1, 1};
    const float spacing3[4] = {2.0f, 2.0f, 2.5f, 1.0f}, spacing2[4] = {1.5f, 1.5f, 1.0f, 1.0f};
    const float spacing4[4] = {3.0f, 3.0f, 3.0f, 1.0f};
    bool ok = WriteAlignImage(d + "t.nii", 3, size3, spacing3, 0.0f, false) &&
              WriteAlignImage(d + "s.nii.gz", 3, size3, spacing3, 1.5f, false) &&
              WriteAlignImage(d + "t.gipl", 3, size3, spacing3, 0.0f, false) &&
              WriteAlignImage(d + "s.gipl", 3, size3, spacing3, -1.0f, false) &&
              WriteAlignImage(d + "m.nii", 3, size3, spacing3, 0.0f, true) &&
              WriteAlignImage(d + "m.gipl", 3, size3, spacing3, 0.5f, true) &&
              WriteAlignImage(d + "t2.nii", 2, size2, spacing2, 0.0f, false) &&
              WriteAlignImage(d + "s2.nii", 2, size2, spacing2, 2.0f, false) &&
              WriteAlignImage(d + "m2.nii", 2, size2, spacing2, 0.0f, true) &&
              WriteAlignImage(d + "t4.nii", 4, size4, spacing4, 0.5f, false) &&
              WriteAlignImage(d + "t1.nii", 1, size1, spacing2, 1.0f, false) &&
              WriteAlignImage(d + "c.nii", 3, size3, spacing3, 0.0f, false, true) &&
              WriteAlignImage(d + "v.nii", 3, sizeVoxel, spacing3, 0.0f, false);
    const std::string affine =
        "#dimension#\n3\n#one to one#\n1\n#rotation center#\n1\t-2\t0.5\t\n#rotation angle#\n2\t-1\t3\t\n"
        "#scaling#\n1.02\t0.98\t1\t\n#translation#\n1.5\t-0.5\t0.25\t\n#skew in x-y and y-x plane#\n0\n0\n"
        "#skew in y-z and z-y plane#\n0\n0\n#skew in z-x and x-z plane#\n0\n0\n";
    const std::string matrix = "1.01 0.02 0 1.5\n-0.02 0.99 0.01 -0.75\n0 -0.01 1 0.25\n0 0 0 1\n";
    ok = ok && WriteText(d + "p.AFF", affine) && WriteText(d + "p.MTX", affine) && WriteText(d + "p.mat", matrix) &&
         WriteText(d + "p.matrix", matrix);
    return ok;
  }();
  return ready;
}

inline bool FileExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// The input's tokens (at most 40 of at most 80 bytes), with the tokens found
// in `names` turned into paths in the private directory and every other token
// holding a '/' dropped.
inline std::vector<std::string> CommandTokens(const std::uint8_t* data, std::size_t size,
                                              const std::vector<std::string>& names) {
  std::vector<std::string> tokens;
  std::string token;
  auto finish = [&] {
    if (tokens.size() >= 40) {
      token.clear();
      return;
    }
    if (token.size() > 80) token.resize(80);
    bool named = false;
    for (const std::string& n : names)
      if (token == n) named = true;
    if (named)
      tokens.push_back(WorkDir() + "/" + token);
    else if (token.find('/') == std::string::npos)
      tokens.push_back(token);
    token.clear();
  };
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n')
      finish();
    else if (c != '\0')
      token += c;
  }
  if (!token.empty()) finish();
  return tokens;
}

inline std::vector<std::string> AlignTokens(const std::uint8_t* data, std::size_t size) {
  return CommandTokens(data, size, AlignInputNames());
}

inline std::vector<char*> ArgumentVector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

}  // namespace kvrfuzz
