#pragma once
// The 4 x 4 matrix of a transformation file a front end wrote.

#include <cstring>
#include <memory>
#include <string>

#include "kvrTransformAffine.h"
#include "kvrTransformFactory.h"

namespace kvrtest {

// False when the file is unreadable or holds no affine transformation.
inline bool ReadWrittenMatrix(const std::string& path, float* m) {
  kvrTransformBase* read = nullptr;
  if (!kvr::ReadTransformFromFile(read, path)) return false;
  std::unique_ptr<kvrTransformBase> owned(read);
  const auto* affine = dynamic_cast<const kvrTransformAffine*>(read);
  if (affine == nullptr) return false;
  std::memcpy(m, affine->GetMatrixPointer(), 16 * sizeof(float));
  return true;
}

}  // namespace kvrtest
