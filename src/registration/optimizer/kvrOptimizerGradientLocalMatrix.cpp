/*
 * Two paths run through this class. Run hands the shared fixed-step descent the plain rules: the
 * gradient is normalised as a whole and no Jacobian check follows a step, and AdjustParameters
 * here checks nothing. The two concatenations share FreezeIntoField, which validates, builds the
 * composed field and folds every local affine into its region's accumulated matrix. Each caller
 * then points the metric at that field, replaces the record's forward-composed field, resets the
 * transformation to the identity and forgets the best parameters measured. The record pointer, set
 * by SetRecordForConcatenation, is the only state these steps share and must be linked before
 * either concatenation.
 */
#include "kvrOptimizerGradientLocalMatrix.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <memory>

#include "kvrConsole.h"
#include "kvrImageInfo.h"
#include "kvrMetricBase.h"
#include "kvrMetricMIConstraint.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformFields.h"
#include "kvrTransformLocalAffines.h"
#include "kvrTransformMatrix.h"

kvrOptimizerGradientLocalMatrix::kvrOptimizerGradientLocalMatrix() = default;

kvrOptimizerGradientLocalMatrix::~kvrOptimizerGradientLocalMatrix() = default;

kvrOptimizerBase* kvrOptimizerGradientLocalMatrix::CloneTo(kvrOptimizerBase*& target) const {
  // A null target gets an instance of this class, so the dynamic_cast below succeeds. A target of
  // another optimiser kind still receives the base fields, but not the record link.
  if (target == nullptr) target = new kvrOptimizerGradientLocalMatrix();
  kvrOptimizerGradientLocalAffines::CloneTo(target);
  if (auto* matrix = dynamic_cast<kvrOptimizerGradientLocalMatrix*>(target))
    matrix->m_pStructRegistration = m_pStructRegistration;
  return target;
}

void kvrOptimizerGradientLocalMatrix::SetStructRegistration(kvrRegistrationStruct*) {
  std::cout << "warning: SHOULD NOT use registration struct in optimizer any more\n";
}

void kvrOptimizerGradientLocalMatrix::SetRecordForConcatenation(kvrRegistrationStruct* record) {
  m_pStructRegistration = record;
}

// This replaces the local affine optimiser's Jacobian sampling, so a call here never samples or
// concatenates.
bool kvrOptimizerGradientLocalMatrix::AdjustParameters(bool) { return true; }

// Passing false selects the descent without the local-affine rules.
bool kvrOptimizerGradientLocalMatrix::Run() { return RunFixedStepDescent("the local matrix optimizer", false); }

bool kvrOptimizerGradientLocalMatrix::LocalAffineComposeMatrix() {
  if (m_pStructRegistration == nullptr) {
    std::cerr << "error: compose the local matrices: no registration record is linked\n";
    return false;
  }
  kvrTransformLocalAffines* T = LocalTransform("compose the local matrices");
  if (T == nullptr) return false;
  kvrStructLocalAffineReg& s = m_pStructRegistration->stLocalAffineReg;
  const int n = T->GetNoLocalAffines();
  kvrTransformAffine** locals = T->GetLocalAffines();
  // Every region is checked before any matrix is created or composed, so a refusal leaves the
  // record as it was. Regions are reported counted from 1.
  for (int i = 0; i < n; ++i) {
    if (s.pLocalMatrices[i] != nullptr && dynamic_cast<kvrTransformMatrix*>(s.pLocalMatrices[i]) == nullptr) {
      std::cerr << "error: compose the local matrices: the accumulated transformation of region " << (i + 1)
                << " is not a matrix\n";
      return false;
    }
  }
  // A missing matrix starts as the identity about its local's centre, so composing it with the
  // local affine gives exactly that affine.
  for (int i = 0; i < n; ++i) {
    if (s.pLocalMatrices[i] != nullptr) continue;
    auto* matrix = new kvrTransformMatrix();
    matrix->SetDimension(T->GetDimension());
    matrix->SetTransformIdentity();
    matrix->SetCenter(locals[i]->GetCenter());
    matrix->UpdateAffineParameterAndMatrix();
    s.pLocalMatrices[i] = matrix;
  }
  // After the two loops every entry is a kvrTransformMatrix, which makes the static_cast hold. The
  // record must hold at least n matrix slots; FreezeIntoField checks this through
  // iNoOfLocalRegions, but a direct call does not.
  for (int j = 0; j < n; ++j) static_cast<kvrTransformMatrix*>(s.pLocalMatrices[j])->ComposeNext(locals[j]);
  if (glbVerboseOutput > 0) std::cout << "success: \t LocalAffineComposeMatrix\n";
  return true;
}

kvrTransformFields* kvrOptimizerGradientLocalMatrix::FreezeIntoField(const char* who, bool final) {
  if (m_pStructRegistration == nullptr) {
    std::cerr << "error: " << who << ": no registration record is linked\n";
    return nullptr;
  }
  kvrTransformLocalAffines* T = LocalTransform(who);
  if (T == nullptr) return nullptr;
  if (m_pMetric == nullptr || m_pMetric->GetTestImage() == nullptr || m_pMetric->GetTestImage()->IsEmpty() ||
      T->GetTestImage() == nullptr || T->GetTestImage()->IsEmpty()) {
    std::cerr << "error: " << who << ": the metric or the transformation has no test image\n";
    return nullptr;
  }
  // Every local affine needs a region in the record, because LocalAffineComposeMatrix indexes the
  // record's matrices by local number.
  if (m_pStructRegistration->stLocalAffineReg.iNoOfLocalRegions < T->GetNoLocalAffines()) {
    std::cerr << "error: " << who << ": the record holds " << m_pStructRegistration->stLocalAffineReg.iNoOfLocalRegions
              << " regions for " << T->GetNoLocalAffines() << " local affines\n";
    return nullptr;
  }
  kvrRegistrationStruct* record = m_pStructRegistration;
  // Three sources feed the field: the grid spacing comes from the record, the extent from T's test
  // image, and the orientation from the metric's test image.
  const float* spacing = record->GetForwardConcatenationSamplingWorld();
  float extent[4] = {0, 0, 0, 0};
  T->GetTestImage()->GetImageExtent(extent);
  kvrImageInfo geometry;
  m_pMetric->GetTestImage()->GetImageInfo(&geometry);
  // Applied first to last: the pending regridding field (final only), the
  // forward-composed field, the transformation.
  const kvrTransformBase* chain[3] = {record->pTransformConcatenatedField, record->pTransformForwardConcatenation, T};
  // With final false the chain starts one entry later and holds two transformations: the
  // forward-composed field, then T. With final true all three are frozen.
  const int first = final ? 0 : 1;
  kvrTransformFields* field = kvrTransformFields::ConcatenateTransforms(chain + first, 3 - first, T->GetDimension(),
                                                                        spacing, extent, nullptr, nullptr, &geometry);
  if (field == nullptr) {
    std::cerr << "error: " << who << ": the composed field could not be made\n";
    return nullptr;
  }
  // The matrices are composed only after the field exists, so a field that cannot be made leaves
  // them unchanged. If the composition then refuses, it does so before changing anything, and the
  // field is deleted so no partial result remains.
  if (!LocalAffineComposeMatrix()) {
    delete field;
    return nullptr;
  }
  return field;
}

// The caller must have a metric and a record; both concatenations reach this point only after
// FreezeIntoField has checked them. The volume-constraint metric is recognised either by a type
// text holding both "_MI_" and "_CNST_" or by the record's flag. The regridding transformation is
// set only when the metric really is a kvrMetricMIConstraint.
void kvrOptimizerGradientLocalMatrix::HandFieldToMetric(kvrTransformBase* field) {
  m_pMetric->SetForwardComposedTransform(field);
  const std::string type = m_pMetric->GetMetricType();
  const bool constraint = type.find("_MI_") != std::string::npos && type.find("_CNST_") != std::string::npos;
  if (constraint || m_pStructRegistration->bRegriddingTransformToMetric)
    if (auto* cnst = dynamic_cast<kvrMetricMIConstraint*>(m_pMetric)) cnst->SetRegriddingdTransform(field);
}

bool kvrOptimizerGradientLocalMatrix::ConcatenateTransformsNUpdate() {
  const char* who = "concatenate the local matrix transformation";
  const std::time_t t0 = std::time(nullptr);
  kvrTransformFields* field = FreezeIntoField(who, false);
  if (field == nullptr) return false;
  kvrRegistrationStruct* record = m_pStructRegistration;
  // FreezeIntoField has already obtained T through LocalTransform, so the transformation is known
  // to be locally affine.
  auto* T = static_cast<kvrTransformLocalAffines*>(m_pTransform);
  // The metric refers to the new field before the old one is released.
  HandFieldToMetric(field);
  delete record->pTransformForwardConcatenation;
  record->pTransformForwardConcatenation = field;
  // The best parameters measured so far were taken against the old field. Once T is the identity
  // after the new field, they no longer describe a position.
  T->SetTransformIdentity();
  ForgetBestMeasured();

  kvrStructLocalAffineReg& s = record->stLocalAffineReg;
  // The return value means: below 0, failure; above 0, overlap found; 0, neither. By this point
  // the new field already belongs to the record and the metric, and T is the identity. A failure
  // from here on returns false with those changes kept.
  const int c = record->InitLocallyMatrixRegionsWithinConcatenationFromCopies();
  if (c < 0) {
    std::cerr << "error: " << who << ": the moved regions could not be set up\n";
    return false;
  }
  if (c > 0 && glbVerboseOutput > 0) std::cout << "success: \t Local regions overlap detected \n";
  // The transformation takes the moved regions before their distance maps are computed.
  if (!T->SetLocalRegions(s.pImageLocalRegionsWork) || !T->PreComputeDistance2WeightAndSetModel()) {
    std::cerr << "error: " << who << ": the distance maps of the moved regions could not be computed\n";
    return false;
  }
  // The smaller of the two counts bounds the loop, so neither the record's regions nor T's locals
  // are indexed past their end.
  const int n = std::min(s.iNoOfLocalRegions, T->GetNoLocalAffines());
  for (int i = 0; i < n; ++i) {
    kvrImageDataT<short>& region = s.pImageLocalRegionsWork[i];
    // The grey-level centre is found in image coordinates and turned into world coordinates. It
    // becomes local i's rotation centre, so the next local affines rotate about the moved region.
    region.ComputeGreyCentre(true);
    float centre[4] = {0, 0, 0, 0};
    region.GetGreyCentre(centre[0], centre[1], centre[2], centre[3]);
    region.ImageToWorld(centre);
    T->SetLocalAffineRotateCentre(i, centre);
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: \t\t Run time of ConcatenateTransformsNUpdate::Concatenation is "
              << std::difftime(std::time(nullptr), t0) << " seconds \n";
  return true;
}

bool kvrOptimizerGradientLocalMatrix::ConcatenateFinalTransforms() {
  const char* who = "final concatenation of the local matrix transformation";
  const std::time_t t0 = std::time(nullptr);
  kvrTransformFields* field = FreezeIntoField(who, true);
  if (field == nullptr) return false;
  kvrRegistrationStruct* record = m_pStructRegistration;
  auto* T = static_cast<kvrTransformLocalAffines*>(m_pTransform);
  // The pending field is taken before anything is replaced, so it can still be compared and
  // released afterwards.
  kvrTransformBase* pending = record->pTransformConcatenatedField;
  // The metric is moved to the new field only while it still points at one of the two fields about
  // to be released. A transformation the metric got elsewhere is left alone.
  if (m_pMetric->GetForwardComposedTransform() == record->pTransformForwardConcatenation ||
      m_pMetric->GetForwardComposedTransform() == pending)
    m_pMetric->SetForwardComposedTransform(field);
  if (auto* cnst = dynamic_cast<kvrMetricMIConstraint*>(m_pMetric))
    if (pending != nullptr && cnst->GetRegriddingdTransform() == pending) cnst->SetRegriddingdTransform(field);
  delete record->pTransformForwardConcatenation;
  record->pTransformForwardConcatenation = field;
  T->SetTransformIdentity();
  ForgetBestMeasured();
  // The pending field is deleted only after the metric and the constraint no longer refer to it.
  // The comparison with field keeps the new field from being released.
  if (pending != nullptr && pending != field) {
    delete pending;
    record->pTransformConcatenatedField = nullptr;
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: Run time of FinalConcatenation is " << std::difftime(std::time(nullptr), t0)
              << " seconds \n";
  return true;
}
