#pragma once
// Optimiser of locally affine transformations whose local affines are
// composed step after step as plain matrices: a fixed-step descent along the
// normalised gradient, and concatenations that freeze the running
// transformation into the record's forward-composed field, fold each local
// affine into its region's accumulated matrix, reset the transformation to
// the identity and re-derive the moved regions, their distance maps and
// rotation centres.
//
// The record is not linked through SetStructRegistration (which ignores every
// record with a warning on standard output) but through
// SetRecordForConcatenation.

#include "kvrOptimizerGradientLocalAffines.h"

class kvrTransformFields;

class kvrOptimizerGradientLocalMatrix : public kvrOptimizerGradientLocalAffines {
 public:
  kvrOptimizerGradientLocalMatrix();
  ~kvrOptimizerGradientLocalMatrix() override;

  // The descent loop; False, with an "error: " line, as the local affine
  // optimiser's Run. Never concatenates.
  bool Run() override;
  kvrOptimizerBase* CloneTo(kvrOptimizerBase*& target) const override;
  // Refuses: prints its error line on the standard output and keeps nothing.
  void SetStructRegistration(kvrRegistrationStruct* record) override;
  // True; nothing changes.
  bool AdjustParameters(bool force) override;
  // Freezes the transformation (after the record's forward-composed field)
  // into a new forward-composed field, resets it, moves the regions by the
  // accumulated matrices and gives the transformation the moved regions,
  // their distance maps and their grey-level centres as rotation centres; the
  // metric gets the new field. False, with an "error: " line and nothing
  // changed, without a record, a locally affine transformation, a metric, test
  // images, or with fewer record regions than local affines.
  bool ConcatenateTransformsNUpdate() override;
  // The final freezing: the record's pending regridding field, the
  // forward-composed field and the transformation into one forward-composed
  // field; the transformation is reset and the pending field released.
  bool ConcatenateFinalTransforms() override;

  // Links the record the concatenations and LocalAffineComposeMatrix work on.
  void SetRecordForConcatenation(kvrRegistrationStruct* record);
  // Each region's accumulated matrix := the old matrix followed by its local
  // affine (a missing matrix starts as the identity about the local's centre).
  // False, with an "error: " line, without a record or a locally affine
  // transformation.
  virtual bool LocalAffineComposeMatrix();

 private:
  // Checks shared by the concatenations, then the chain frozen on the
  // concatenation grid (extent of T's test image, orientation of the metric's
  // test image) and the local matrices composed. Null, with an "error: " line
  // and nothing changed, when that cannot be done.
  kvrTransformFields* FreezeIntoField(const char* who, bool final);
  // Hands field to the metric (and, on the volume-constraint metric, as its
  // regridding transformation when the record asks for it).
  void HandFieldToMetric(kvrTransformBase* field);
};
