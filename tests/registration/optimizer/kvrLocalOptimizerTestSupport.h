#pragma once
// A metric of known optimum for the local-affine optimisers and small 2-D
// locally affine transformations.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"
#include "kvrMetricBase.h"
#include "kvrMetricLocalAffinesBase.h"
#include "kvrTransformLocalAffines.h"

namespace localopt {

// value = -sum over the local affines of |translation - target|^2 (x and y);
// its gradient is written into the local translations.
class QuadraticMetric : public kvrMetricBase, public kvrMetricLocalAffinesBase {
 public:
  std::string GetMetricType() const override { return "_QUADRATIC_"; }
  int GetValue(long double& value) override {
    ++valueCalls;
    value = 0;
    auto* T = Local(GetTransform());
    for (int i = 0; !flat && T != nullptr && i < T->GetNoLocalAffines(); ++i)
      for (int a = 0; a < 2; ++a) {
        const double d = T->GetLocalAffines()[i]->GetParameters(a) - target[a];
        value -= d * d;
      }
    return 1;
  }
  bool GetValueAndDeltaCostFromDerivative(kvrGradientBase* derivative, long double& value, int& count,
                                          kvrTransformBase*) override {
    ++gradientCalls;
    if (fail) return false;
    count = GetValue(value);
    --valueCalls;
    FillGradient(Local(derivative));
    return true;
  }
  kvrImageDataT<short>* GetLocalRegionMasks() override { return nullptr; }
  bool ComputeLocalAffinesGradient(kvrTransformLocalAffines* G, kvrTransformBase*) override {
    ++gradientCalls;
    FillGradient(G);
    return true;
  }

  float target[2] = {0.0f, 0.0f};
  bool nanGradient = false;
  bool fail = false;
  bool flat = false;  // value 0 and gradient 0 everywhere
  int gradientCalls = 0;
  int valueCalls = 0;

 private:
  static kvrTransformLocalAffines* Local(kvrTransformBase* t) { return dynamic_cast<kvrTransformLocalAffines*>(t); }
  static kvrTransformLocalAffines* Local(kvrGradientBase* t) { return dynamic_cast<kvrTransformLocalAffines*>(t); }
  void FillGradient(kvrTransformLocalAffines* G) {
    auto* T = Local(GetTransform());
    ASSERT_NE(G, nullptr);
    ASSERT_NE(T, nullptr);
    for (int i = 0; i < T->GetNoLocalAffines(); ++i)
      for (int a = 0; a < 2; ++a) {
        const float d = T->GetLocalAffines()[i]->GetParameters(a) - target[a];
        G->GetLocalAffines()[i]->SetParameterValue(a, nanGradient ? std::nanf("") : flat ? 0.0f : -2.0f * d);
      }
  }
};

// A 2-D grid with world = spacing * index.
inline kvrImageInfo Grid2D(int nx, int ny, float spacing) {
  kvrImageInfo info;
  info.iDimension = 2;
  const int size[4] = {nx, ny, 1, 1};
  const float sp[4] = {spacing, spacing, 1.0f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    info.iSize[i] = size[i];
    info.fSpacing[i] = sp[i];
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) info.fImageToWorldMatrix[r][c] = r == c ? (r < 2 ? spacing : 1.0f) : 0.0f;
  info.UpdateOrientationInfo(3);
  return info;
}

// Region i of two: the left (i = 0) or right (i = 1) part of the grid, a
// margin of `gap` voxels apart from the middle.
inline void MakeHalves(kvrImageDataT<short>* regions, const kvrImageInfo& grid, int gap) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(regions[i].NewImage(&grid));
    const int nx = grid.iSize[0], ny = grid.iSize[1];
    for (int y = 2; y < ny - 2; ++y)
      for (int x = 2; x < nx - 2; ++x) {
        const bool left = x < nx / 2 - gap, right = x >= nx / 2 + gap;
        regions[i].SetPixelByGreyscale(x, y, 0, 0, (i == 0 ? left : right) ? 1 : 0);
      }
  }
}

// Two local affines on the two halves of a grid, identity, distance maps made.
inline std::unique_ptr<kvrTransformLocalAffines> MakeTwoLocals(kvrImageDataT<short>* regions) {
  std::unique_ptr<kvrTransformLocalAffines> t(new kvrTransformLocalAffines());
  t->SetDimension(2);
  EXPECT_TRUE(t->SetNoOfLocalAffines(2));
  t->SetTransformIdentity();
  t->SetLocalRegions(regions);
  EXPECT_TRUE(t->PreComputeDistance2WeightAndSetModel());
  return t;
}

}  // namespace localopt
