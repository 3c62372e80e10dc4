#pragma once
// Shared helpers of the image-file tests: the private folder of
// kvrScratchDir.h, writing raw bytes, building NIfTI-1 headers and running
// python3 (nibabel, numpy, struct) as an independent reader.

#include <gtest/gtest.h>
#include <nifti1_io.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kvrImageIO.h"
#include "kvrScratchDir.h"

namespace kvrtest {

// World positions of the eight outer corners of the grid's voxels.
inline std::vector<double> VoxelCorners(const kvrImageInfo& info) {
  std::vector<double> out;
  for (int c = 0; c < 8; ++c) {
    float p[4] = {(c & 1) ? info.iSize[0] - 0.5f : -0.5f, (c & 2) ? info.iSize[1] - 0.5f : -0.5f,
                  (c & 4) ? info.iSize[2] - 0.5f : -0.5f, 0};
    info.ImageToWorld(p);
    out.insert(out.end(), {p[0], p[1], p[2]});
  }
  return out;
}


inline void WriteBytes(const std::string& name, const std::vector<unsigned char>& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> ReadBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

// Moves the image's origin to (away, away, away) mm, keeping its axes.
inline void MoveOriginTo(kvrImageDataT<short>& img, float away) {
  kvrImageInfo info;
  img.GetImageInfo(&info);
  info.fQx = info.fQy = info.fQz = away;
  info.UpdateOrientationInfo(-2);
  img.SetImageInfo(&info);
}

// Saving img with code as `file` of a scratch directory fails with an error
// line containing `message` and leaves no file in its folder; with
// fullDevice the name is first made a link to /dev/full (which stays).
inline void ExpectSaveRefused(const kvrImageDataT<short>& img, unsigned short code, const std::string& file,
                              bool fullDevice, const std::string& message) {
  ScratchDir dir;
  const std::string name = dir.File(file);
  if (fullDevice) {
    ASSERT_EQ(::symlink("/dev/full", name.c_str()), 0);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(kvr::SaveImage<short>(&img, code, name));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(message), std::string::npos) << err;
  if (!fullDevice) {
    EXPECT_FALSE(Exists(name));
  }
  // Nothing else either (no temporary file left beside the name).
  const std::set<std::string> left = dir.Names();
  EXPECT_EQ(left.size(), fullDevice ? 1u : 0u) << (left.empty() ? "" : *left.begin());
}

template <class V>
void Append(std::vector<unsigned char>& bytes, V v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
  bytes.insert(bytes.end(), p, p + sizeof(V));
}

// A valid single-file NIfTI-1 header (little-endian machine order) for the
// given dimensions and datatype, voxels at byte 352, no orientation codes.
inline nifti_1_header MakeNiftiHeader(std::vector<short> dims, short datatype, short bitpix) {
  nifti_1_header h;
  std::memset(&h, 0, sizeof(h));
  h.sizeof_hdr = 348;
  h.dim[0] = static_cast<short>(dims.size());
  for (std::size_t i = 0; i < dims.size() && i < 7; ++i) h.dim[i + 1] = dims[i];
  for (std::size_t i = dims.size() + 1; i < 8; ++i) h.dim[i] = 1;
  h.datatype = datatype;
  h.bitpix = bitpix;
  for (int i = 0; i < 8; ++i) h.pixdim[i] = 1.0f;
  h.vox_offset = 352.0f;
  h.scl_slope = 1.0f;
  std::memcpy(h.magic, "n+1\0", 4);
  return h;
}

// Header, the 4-byte extension flag and the voxel bytes as one file image.
template <class V>
std::vector<unsigned char> NiftiFileBytes(const nifti_1_header& h, const std::vector<V>& voxels) {
  std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>(&h),
                                   reinterpret_cast<const unsigned char*>(&h) + sizeof(h));
  bytes.resize(352, 0);
  for (const V& v : voxels) Append(bytes, v);
  return bytes;
}

// Runs a python3 script (written to `dir`) and returns its standard output;
// `ok` tells whether it exited with status 0.
inline std::string RunPython(const std::string& dir, const std::string& script, bool& ok) {
  static int counter = 0;
  const std::string base = dir + "/script" + std::to_string(++counter);
  {
    std::ofstream s(base + ".py");
    s << script;
  }
  const std::string cmd = std::string(KVR_PYTHON) + " '" + base + ".py' > '" + base + ".out' 2> '" + base + ".err'";
  ok = std::system(cmd.c_str()) == 0;
  std::ifstream in(base + ".out");
  std::stringstream ss;
  ss << in.rdbuf();
  if (!ok) {
    std::ifstream err(base + ".err");
    std::stringstream es;
    es << err.rdbuf();
    ADD_FAILURE() << "python failed:\n" << es.str();
  }
  return ss.str();
}

// Reads whitespace-separated numbers that follow the first occurrence of
// "key:" in text, up to the end of that line.
inline std::vector<double> ValuesAfter(const std::string& text, const std::string& key) {
  std::vector<double> out;
  const std::size_t pos = text.find(key + ":");
  if (pos == std::string::npos) return out;
  const std::size_t end = text.find('\n', pos);
  std::istringstream in(text.substr(pos + key.size() + 1, end - pos - key.size() - 1));
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

inline std::string WordAfter(const std::string& text, const std::string& key) {
  const std::size_t pos = text.find(key + ":");
  if (pos == std::string::npos) return "";
  std::istringstream in(text.substr(pos + key.size() + 1));
  std::string w;
  in >> w;
  return w;
}

// How a 16-bit image holds a file's values.
enum class Held {
  kWhole,   // as whole numbers (the identity rescale)
  kExact,   // through a rescale that gives every value back exactly
  kNear,    // each within half a step of a rescale spread over the values
  kMerged,  // the same, some values sharing a pixel
  kOwn,     // the stored integers of a scaled integer file under its own rescale, every value exactly
  kOwnRounded,  // the same, its intercept 32768 steps higher rounded: each value within half its spacing
};

// Checks that the 16-bit image `img` holds the file's values `values` (voxel
// by voxel) as `held` says, each rescale using the store's precision (a step
// of at most the values' reach / 65535: their range, from 0 when none is
// negative), and that the outside value of a resampling, min(0, smallest
// value), is a pixel of the image, exactly 0 when no value is negative (within
// half a step under a file's own rescale).
inline void ExpectHeldValues(const kvrImageDataT<short>& img, const std::vector<double>& values, Held held) {
  ASSERT_EQ(img.GetNumberOfPixels(), static_cast<std::int64_t>(values.size()));
  const kvrImageInfo* info = img.GetImageInfo();
  const short* p = img.GetImageData();
  const bool identity = info->fRescaleSlope == 1.0f && info->fRescaleIntercept == 0.0f;
  EXPECT_EQ(identity, held == Held::kWhole) << "rescale " << info->fRescaleSlope << " " << info->fRescaleIntercept;
  double low = values[0], high = values[0];
  for (double v : values) low = std::min(low, v), high = std::max(high, v);
  const double slope = info->fRescaleSlope;
  if (held == Held::kNear || held == Held::kMerged) {
    EXPECT_LE(slope, (low >= 0 ? high : high - low) / 65535 * (1 + 1e-6));
  }
  const bool own = held == Held::kOwn || held == Held::kOwnRounded;
  const float c = std::fabs(info->fRescaleIntercept);
  double allowed = held == Held::kWhole || held == Held::kExact || held == Held::kOwn ? 0.0 : slope / 2 * (1 + 1e-6);
  if (held == Held::kOwnRounded) allowed = (std::nextafter(c, HUGE_VALF) - c) / 2.0 * (1 + 1e-6);
  std::int64_t off = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::fabs(info->PixelToValue(p[i]) - values[i]) > allowed && ++off <= 5) {
      ADD_FAILURE() << "voxel " << i << ": " << info->PixelToValue(p[i]) << " for " << values[i];
    }
  }
  EXPECT_EQ(off, 0);
  const std::set<short> pixels(p, p + values.size());
  const std::set<double> distinct(values.begin(), values.end());
  EXPECT_EQ(pixels.size() < distinct.size(), held == Held::kMerged) << pixels.size() << " of " << distinct.size();
  const double outside = info->PixelToValue(kvr::OutsidePixel(*info, *pixels.begin()));
  if (own && low >= 0) {
    // The file's own rescale puts 0 on a pixel only where its intercept is
    // a whole number of steps: the nearest one then, the lowest pixel where
    // the pixels do not reach 0.
    const double reach = info->PixelToValue(-32768);
    EXPECT_TRUE(std::fabs(outside) <= slope / 2 || (reach > 0 && outside == reach)) << outside;
  } else if (low >= 0) {
    EXPECT_EQ(outside, 0.0);
  } else {
    EXPECT_EQ(outside, info->PixelToValue(*pixels.begin()));
  }
}

// The warning text of a reader whose store merged the file's `values` into
// the pixels of `img` (as StoreShortValues counts them), after
// "warning: NAME: "; the store spreads values from 0 when none is negative.
inline std::string MergedWarning(const kvrImageDataT<short>& img, const std::vector<double>& values) {
  const kvrImageInfo* info = img.GetImageInfo();
  const short* p = img.GetImageData();
  const std::set<short> pixels(p, p + values.size());
  const std::set<double> distinct(values.begin(), values.end());
  double moved = 0;
  for (std::size_t i = 0; i < values.size(); ++i) moved = std::max(moved, std::fabs(info->PixelToValue(p[i]) - values[i]));
  return kvr::FormatC("the file holds %zu distinct values from %.7g to %.7g, which 16-bit pixels (value = pixel * "
                      "%.7g + %.7g) hold as %zu: %zu of them merged into neighbouring values, each value moved by "
                      "at most %.3g; 16-bit pixels keep at most 65536 evenly spaced values%s\n",
                      distinct.size(), *distinct.begin(), *distinct.rbegin(), static_cast<double>(info->fRescaleSlope),
                      static_cast<double>(info->fRescaleIntercept), pixels.size(), distinct.size() - pixels.size(),
                      moved, *distinct.begin() >= 0 ? " (from 0 up when none is negative)" : "");
}

}  // namespace kvrtest
