#pragma once
// A head-like scene drawn in millimetres, sampled as single slices of any
// pixel size, turned and moved: pictures of one object at sizes they truly
// have, beside slices of it, for the rules that take a picture's pixel size.
#include <gtest/gtest.h>

#include <cmath>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

namespace kvrtest {

constexpr int kSceneN[2] = {96, 112};

// An ellipse of 30 x 36 mm semi-axes with a brighter inner one, about the
// scene's centre, on a faint background.
inline short Scene(double x, double y) {
  const double outer = (x / 30.0) * (x / 30.0) + (y / 36.0) * (y / 36.0);
  const double inner = ((x - 6.0) / 12.0) * ((x - 6.0) / 12.0) + (y / 18.0) * (y / 18.0);
  return static_cast<short>(outer <= 1.0 ? (inner <= 1.0 ? 900 : 500) : 20);
}

// A single slice of kSceneN pixels stored N x M x 1: its header `size` mm
// pixels along the world's axes, its first pixel at `origin` (a picture
// where that is the origin, a placed slice elsewhere); pixel (i, j) shows
// the scene's point (i - centre, j - centre) * `shown` mm turned by
// `degrees` and moved by (dx, dy) mm.
inline void DrawScene(kvrImageDataT<short>& image, double size, const float (&origin)[3], double shown,
                      double degrees = 0.0, double dx = 0.0, double dy = 0.0) {
  const int n[4] = {kSceneN[0], kSceneN[1], 1, 1};
  const float spacing[4] = {static_cast<float>(size), static_cast<float>(size), 1.0f, 1.0f};
  kvrImageInfo blank;
  ASSERT_TRUE(image.NewImage(3, n, spacing, &blank));
  kvrImageInfo info = *image.GetImageInfo();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (r < 2 ? spacing[r] : 1.0f) : 0.0f;
  for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] = origin[r];
  info.UpdateOrientationInfo(3);
  image.SetImageInfo(&info);
  const double t = degrees * M_PI / 180.0;
  for (int j = 0; j < kSceneN[1]; ++j)
    for (int i = 0; i < kSceneN[0]; ++i) {
      const double x = (i - 0.5 * (kSceneN[0] - 1)) * shown, y = (j - 0.5 * (kSceneN[1] - 1)) * shown;
      image.SetPixelByGreyscale(i, j, 0, 0,
                                Scene(std::cos(t) * x - std::sin(t) * y + dx, std::sin(t) * x + std::cos(t) * y + dy));
    }
}

constexpr float kSceneAtOrigin[3] = {0.0f, 0.0f, 0.0f};
constexpr float kScenePlaced[3] = {-71.0f, -83.0f, 40.0f};

}  // namespace kvrtest
