/*
 * Conjugate direction step of the gradient loop: each call reads the previous gradient H, the
 * current gradient G and the previous direction P, writes D, then overwrites H and P with G and D,
 * so the next call treats this iteration as the previous one.
 */
#include "kvrOptimizerGradientConjugate.h"

#include "kvrTransformBase.h"

kvrOptimizerGradientConjugate::kvrOptimizerGradientConjugate() = default;
kvrOptimizerGradientConjugate::~kvrOptimizerGradientConjugate() = default;

kvrOptimizerBase* kvrOptimizerGradientConjugate::CloneTo(kvrOptimizerBase*& target) const {
  if (target == nullptr) target = new kvrOptimizerGradientConjugate();
  return kvrOptimizerGradient::CloneTo(target);
}

float kvrOptimizerGradientConjugate::ComputeAndUpdateDirection(kvrTransformBase* H, kvrTransformBase* G,
                                                               kvrTransformBase* P, kvrTransformBase* D) {
  return ComputeAndUpdateConjugateDirection(H, G, P, D);
}

float kvrOptimizerGradientConjugate::ComputeAndUpdateConjugateDirection(kvrTransformBase* H, kvrTransformBase* G,
                                                                        kvrTransformBase* P, kvrTransformBase* D) {
  if (H == nullptr || G == nullptr || P == nullptr || D == nullptr) return 0.0f;
  kvrTransformBase* Y = nullptr;
  H->CloneTo(Y);
  float beta = 0.0f;
  // If H cannot be cloned, beta stays 0 and D becomes the plain gradient G.
  if (Y != nullptr) {
    Y->GetSubtract(G, H);
    const float b = P->GetPointMutiplyAsVector(Y);
    float betaHS = 0.0f;
    float betaDY = 0.0f;
    if (b != 0.0f) {
      const float g = G->GetMagnitudeAsVector();
      betaDY = -(g * g) / b;
      betaHS = -G->GetPointMutiplyAsVector(Y) / b;
    }
    // When b is 0 both candidates stay 0, so beta is 0 and the step restarts from G.
    beta = betaHS < betaDY ? betaHS : betaDY;
    // Also restarts on a NaN coefficient.
    if (!(beta >= 0.0f)) beta = 0.0f;
    delete Y;
  }
  D->GetMultiply(P, beta);
  D->Add(G);
  H->GetMultiply(G, 1.0f);
  P->GetMultiply(D, 1.0f);
  return beta;
}
