/*
 * Copies the attached pointer between results and tells result kinds apart by searching one type
 * string inside another.
 */
#include "kvrDetectResultBase.h"

kvrDetectResultBase* kvrDetectResultBase::CloneTo(kvrDetectResultBase*& target) const {
  if (target == nullptr) return nullptr;
  target->m_pAttachedData = m_pAttachedData;
  return target;
}

bool kvrDetectResultBase::IsThisDetectResultType(std::string type) const {
  // A substring test, so a string naming several kinds matches each of them.
  return type.find(GetDetectResultType()) != std::string::npos;
}

bool kvrDetectResultBase::IsThisDetectResultType(const kvrDetectResultBase* other) const {
  if (other == nullptr) return false;
  return IsThisDetectResultType(other->GetDetectResultType());
}
