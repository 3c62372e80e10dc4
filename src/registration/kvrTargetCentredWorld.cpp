#include "kvrTargetCentredWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "kvrRegistrationStruct.h"

namespace {

// The grid and its placement: sizes, spacing and grid-to-world matrix alike.
bool SameGrid(const kvrImageInfo& a, const kvrImageInfo& b) {
  for (int i = 0; i < 4; ++i)
    if (a.iSize[i] != b.iSize[i] || !(a.fSpacing[i] == b.fSpacing[i])) return false;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (!(a.fImageToWorldMatrix[r][c] == b.fImageToWorldMatrix[r][c])) return false;
  return true;
}

}  // namespace

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrImageDataT<short>& target, kvrImageDataT<short>& source,
                                             kvrTransformMatrix& transform) {
  if (target.IsEmpty() || !Start(*target.GetImageInfo(), &transform)) return;
  Add(target);
  Add(source);
}

kvrTargetCentredWorld::kvrTargetCentredWorld(kvrRegistrationStruct& reg) {
  kvrTransformBase* t = reg.pTransform;
  if (t == nullptr || typeid(*t) != typeid(kvrTransformMatrix)) return;
  // Those modes keep world-coordinate frames and transformations of their own.
  if (reg.bMultiSlice || reg.bMultiSliceFFD || reg.pTransformForwardConcatenation != nullptr ||
      reg.pTransformConcatenatedField != nullptr || reg.stLocalAffineReg.iNoOfLocalRegions > 0)
    return;
  const kvrImageDataT<short>* target =
      reg.pImageTestCopy != nullptr && !reg.pImageTestCopy->IsEmpty() ? reg.pImageTestCopy : &reg.imageTest;
  if (target->IsEmpty() || !Start(*target->GetImageInfo(), static_cast<kvrTransformMatrix*>(t))) return;
  m_pRecord = &reg;
  for (kvrImageDataT<short>* image : RecordImages(reg)) Add(*image);
}

kvrTargetCentredWorld::~kvrTargetCentredWorld() { Restore(); }

bool kvrTargetCentredWorld::ComputeOffset(const kvrImageInfo& target, float* offset) {
  for (int r = 0; r < 3; ++r) {
    double p = target.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c) p += static_cast<double>(target.fImageToWorldMatrix[r][c]) * (target.iSize[c] - 1) * 0.5;
    if (!std::isfinite(p) || std::fabs(p) > 1e30) return false;
    offset[r] = static_cast<float>(-p);
  }
  return true;
}

void kvrTargetCentredWorld::MoveMatrix(const float* m, const float* offset, float* out) {
  // T(o) M T(-o): the linear part is kept, the translation becomes
  // t + o - A o.
  double t[3];
  for (int r = 0; r < 3; ++r) {
    t[r] = static_cast<double>(m[4 * r + 3]) + offset[r];
    for (int c = 0; c < 3; ++c) t[r] -= static_cast<double>(m[4 * r + c]) * offset[c];
  }
  if (out != m) std::memcpy(out, m, 16 * sizeof(float));
  for (int r = 0; r < 3; ++r) out[4 * r + 3] = static_cast<float>(t[r]);
}

bool kvrTargetCentredWorld::Start(const kvrImageInfo& target, kvrTransformMatrix* transform) {
  float offset[3];
  if (transform == nullptr || !ComputeOffset(target, offset)) return false;
  m_Start = *transform;
  float moved[16];
  MoveMatrix(transform->GetMatrixPointer(), offset, moved);
  const float* c = transform->GetCenter();
  const float centre[4] = {c[0] + offset[0], c[1] + offset[1], c[2] + offset[2], c[3]};
  if (!transform->SetTransformFromMatrix(moved, centre, 1e-7f)) {
    *transform = m_Start;
    return false;
  }
  std::memcpy(m_fMovedStart, transform->GetMatrixPointer(), sizeof(m_fMovedStart));
  std::memcpy(m_fOffset, offset, sizeof(m_fOffset));
  m_pTransform = transform;
  m_bActive = true;
  return true;
}

bool kvrTargetCentredWorld::Add(kvrImageDataT<short>& image) {
  if (!m_bActive || image.IsEmpty()) return false;
  for (const MovedImage& m : m_Moved)
    if (m.image == &image) return true;
  MovedImage m{&image, *image.GetImageInfo(), kvrImageInfo()};
  ShiftImage(&image, m_fOffset);
  m.moved = *image.GetImageInfo();
  m_Moved.push_back(m);
  return true;
}

void kvrTargetCentredWorld::ShiftImage(kvrImageDataT<short>* image, const float* offset) {
  kvrImageInfo info = *image->GetImageInfo();
  for (int r = 0; r < 3; ++r) info.fImageToWorldMatrix[r][3] += offset[r];
  info.UpdateOrientationInfo(3);
  image->SetImageInfo(&info);
}

void kvrTargetCentredWorld::RestoreImage(kvrImageDataT<short>* image) {
  if (image == nullptr || image->IsEmpty()) return;
  for (const MovedImage& m : m_Moved) {
    if (m.image != image) continue;
    if (!SameGrid(*image->GetImageInfo(), m.moved)) break;
    // The geometry as it was, to the last bit.
    kvrImageInfo info = *image->GetImageInfo();
    info.CopyOrientationInfoFrom(&m.original);
    info.iOrientationMethod = m.original.iOrientationMethod;
    image->SetImageInfo(&info);
    return;
  }
  // Made or rebuilt on another grid in the moved world.
  const float back[3] = {-m_fOffset[0], -m_fOffset[1], -m_fOffset[2]};
  ShiftImage(image, back);
}

kvrTransformMatrix* kvrTargetCentredWorld::Transform() const {
  if (m_pRecord == nullptr) return m_pTransform;
  kvrTransformBase* t = m_pRecord->pTransform;
  return t != nullptr && typeid(*t) == typeid(kvrTransformMatrix) ? static_cast<kvrTransformMatrix*>(t) : nullptr;
}

bool kvrTargetCentredWorld::Restore() {
  if (!m_bActive) return true;
  m_bActive = false;
  if (m_pRecord != nullptr) {
    // The images the record holds now: one made during the run from a moved
    // image is moved back too, one it released is not looked at.
    for (kvrImageDataT<short>* image : RecordImages(*m_pRecord)) RestoreImage(image);
  } else {
    for (const MovedImage& m : m_Moved) RestoreImage(m.image);
  }
  m_Moved.clear();
  kvrTransformMatrix* t = Transform();
  if (t == nullptr) return true;
  if (std::memcmp(t->GetMatrixPointer(), m_fMovedStart, sizeof(m_fMovedStart)) == 0) {
    *t = m_Start;
    return true;
  }
  const float back[3] = {-m_fOffset[0], -m_fOffset[1], -m_fOffset[2]};
  float world[16];
  MoveMatrix(t->GetMatrixPointer(), back, world);
  return t->SetTransformFromMatrix(world, m_Start.GetCenter(), 1e-7f);
}

std::vector<kvrImageDataT<short>*> kvrTargetCentredWorld::RecordImages(kvrRegistrationStruct& reg) {
  std::vector<kvrImageDataT<short>*> images;
  auto add = [&images](kvrImageDataT<short>* image) {
    if (image != nullptr && !image->IsEmpty() && std::find(images.begin(), images.end(), image) == images.end())
      images.push_back(image);
  };
  for (kvrImageDataT<short>* image :
       {&reg.imageTest, &reg.imageTestMask, &reg.imageRef, &reg.imageRefMask, &reg.imageMaskForRefVolume,
        &reg.imageMaskForTestVolume, reg.pImageTestCopy, reg.pImageTestMaskCopy, reg.pImageRefCopy,
        reg.pImageRefWork, reg.pImageRefMaskCopy, reg.pImageMaskForRefVolumeCopy, reg.pImageTestMaskDilatedCopy})
    add(image);
  kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < kvr::REG_MAX_OTHER_PAIRS; ++k)
    for (kvrImageDataT<short>* image :
         {&mi.imageTestOther[k], &mi.imageRefOther[k], &mi.imageTestMaskOther[k], &mi.imageRefMaskOther[k],
          &mi.imageTestOtherCopy[k], &mi.imageRefOtherCopy[k], &mi.imageTestMaskOtherCopy[k],
          &mi.imageRefMaskOtherCopy[k]})
      add(image);
  return images;
}
