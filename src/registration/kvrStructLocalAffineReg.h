#pragma once

#include "kvrImageDataT.h"
#include "kvrRegistrationLimits.h"

class kvrTransformBase;

// Data of the locally affine and local-matrix set-ups (up to 256 regions).
struct kvrStructLocalAffineReg {
  bool bSaveLocalAffines;
  kvrImageDataT<short> imageLocalRegions[kvr::REG_MAX_LOCAL_REGIONS];
  kvrImageDataT<short> imageLocalForceMasks[kvr::REG_MAX_LOCAL_REGIONS];
  // Accumulated forward matrix per region; owned.
  kvrTransformBase* pLocalMatrices[kvr::REG_MAX_LOCAL_REGIONS];
  int iNoOfLocalRegions;
  // Working region images (array of iNoOfLocalRegions, new[]); owned.
  kvrImageDataT<short>* pImageLocalRegionsWork;
  // Number of images in pImageLocalRegionsWork.
  int iNoOfLocalRegionsWork;
  float fMinimalDistance;
  kvrImageDataT<short> imageLocalGradientRegions[kvr::REG_MAX_LOCAL_REGIONS];
  kvrImageDataT<short> imageLocalForceMasksWork[kvr::REG_MAX_LOCAL_REGIONS];
  float fLocalGradientDilate[kvr::REG_MAX_LOCAL_REGIONS];
  float fLocalAffineFixBoundaryFrom[4];
  float fLocalAffineFixBoundaryTo[4];
  float fMinJacobianDeterminant;
  float fJacobianSamplingSpacing[4];
  // Clone taken at the first concatenation of the local-affine optimiser; owned.
  kvrTransformBase* pTransformBeforeConcatenation;
};
