#pragma once
// Small synthetic images for the image-processing tests.

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

namespace kvrtest {

// Geometry of a test image: voxel 0 at `offset`, grid axes rotated about the
// world z axis by `angleDeg`.
struct Placement {
  float offset[3] = {0.0f, 0.0f, 0.0f};
  float angleDeg = 0.0f;
};

// An image of `dim` axes with the given sizes and spacings (four entries
// each), all pixels 0.
template <class T>
std::unique_ptr<kvrImageDataT<T>> MakeImage(int dim, const int* size, const float* spacing,
                                            const Placement& place = Placement()) {
  kvrImageInfo info;
  const double half = place.angleDeg * 3.14159265358979323846 / 360.0;
  info.fQf = 1.0f;
  info.fQb = 0.0f;
  info.fQc = 0.0f;
  info.fQd = static_cast<float>(std::sin(half));
  info.fQx = place.offset[0];
  info.fQy = place.offset[1];
  info.fQz = place.offset[2];
  info.iOrientationMethod = -2;
  std::unique_ptr<kvrImageDataT<T>> image(new kvrImageDataT<T>());
  if (!image->NewImage(dim, size, spacing, &info)) return nullptr;
  return image;
}

// Sets every voxel to f(x, y, z, t) converted to T.
template <class T>
void Fill(kvrImageDataT<T>* image, const std::function<double(int, int, int, int)>& f) {
  const int* n = image->GetImageSize();
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x) image->SetPixelByGreyscale(x, y, z, t, static_cast<T>(f(x, y, z, t)));
}

// Value of voxel (x, y, z, t).
template <class T>
T At(const kvrImageDataT<T>* image, int x, int y, int z = 0, int t = 0) {
  return image->GetPixelGreyscale(x, y, z, t);
}

// Reads 16 numbers, row by row, from a 4 x 4 matrix text file whose lines
// starting with "#" are comments.
inline bool ReadMatrix(const std::string& name, float* m) {
  std::ifstream in(name);
  std::string line;
  int n = 0;
  while (n < 16 && std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    for (int k = 0; k < 4; ++k)
      if (s >> m[n]) ++n;
  }
  return n == 16;
}

}  // namespace kvrtest
