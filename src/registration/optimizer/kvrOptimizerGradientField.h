#pragma once
// Gradient optimiser for fitting displacement fields (the iterative square
// root of a transformation drives it). The loop is the gradient optimiser's;
// at the default verbosity 1 a run prints none of its progress lines, and once
// a line search has kept exactly one unit step the remaining steps of that run
// are plain steps. A run leaves the verbosity and the line-search switch as
// they were before it.

#include "kvrOptimizerGradient.h"

class kvrOptimizerGradientField : public kvrOptimizerGradient {
 public:
  kvrOptimizerGradientField();
  ~kvrOptimizerGradientField() override;

  // A new kvrOptimizerGradientField for a null target; then every setting of
  // the gradient optimiser.
  kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const override;
  // The gradient loop with the verbosity lowered from exactly 1 to 0; the
  // verbosity and the line-search switch are restored on every path.
  bool Run() override;
  // The gradient optimiser's advance; a line search that kept exactly one
  // unit step switches the line search off for the rest of the run.
  float AdvanceAlongGradient(kvrTransformBase* direction) override;
};
