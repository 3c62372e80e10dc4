#pragma once
// Mix-in of the metrics that compute a similarity gradient region by region
// for locally affine transformations. A metric of this kind derives from
// kvrMetricMIBase (or a class derived from it) and from this class; callers
// holding the metric as kvrMetricBase reach this part with dynamic_cast, and
// the mix-in reaches the full metric the same way.

#include "kvrImageDataT.h"

class kvrTransformBase;
class kvrTransformLocalAffines;

class kvrMetricLocalAffinesBase {
 public:
  virtual ~kvrMetricLocalAffinesBase();

  // The region masks on the test grid, one per local affine, stored one after
  // another (an array); null when there are none.
  virtual kvrImageDataT<short>* GetLocalRegionMasks() = 0;
  // G holds all zero parameters on entry; on success it holds the gradient of
  // the similarity with respect to the local affines' parameters, computed
  // with the finite-difference steps of differential (null: unit steps).
  virtual bool ComputeLocalAffinesGradient(kvrTransformLocalAffines* G, kvrTransformBase* differential) = 0;

 protected:
  kvrMetricLocalAffinesBase() = default;
  kvrMetricLocalAffinesBase(const kvrMetricLocalAffinesBase&) = default;
  kvrMetricLocalAffinesBase& operator=(const kvrMetricLocalAffinesBase&) = default;
};
