#pragma once
// Gradient optimiser with a conjugate search direction: the minimum of the
// Hestenes-Stiefel and Dai-Yuan coefficients (for a maximised metric), clipped
// at zero so that the search restarts with the plain gradient whenever the
// coefficient would be negative.

#include "kvrOptimizerGradient.h"

class kvrOptimizerGradientConjugate : public kvrOptimizerGradient {
 public:
  kvrOptimizerGradientConjugate();
  ~kvrOptimizerGradientConjugate() override;

  kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const override;
  // Forwards to ComputeAndUpdateConjugateDirection.
  float ComputeAndUpdateDirection(kvrTransformBase* H, kvrTransformBase* G, kvrTransformBase* P,
                                  kvrTransformBase* D) override;
  // With Y = G - H and b = P.Y: beta = max(0, min(-(G.Y)/b, -|G|^2/b)), or 0
  // when b is 0; D = beta P + G; then H = G and P = D. Returns beta.
  virtual float ComputeAndUpdateConjugateDirection(kvrTransformBase* H, kvrTransformBase* G, kvrTransformBase* P,
                                                   kvrTransformBase* D);
};
