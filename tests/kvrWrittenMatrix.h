#pragma once
// The 4 x 4 matrix of a transformation file a front end wrote, and of a
// known map written as text.

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

// The 4 x 4 map in the text file `path` (16 numbers row by row, lines
// starting "#" skipped); false when it holds fewer.
inline bool ReadKnownMap(const std::string& path, double (&m)[4][4]) {
  std::ifstream file(path);
  std::string numbers;
  for (std::string line; std::getline(file, line);)
    if (line.empty() || line[0] != '#') numbers += line + " ";
  std::istringstream values(numbers);
  for (auto& row : m)
    for (double& v : row)
      if (!(values >> v)) return false;
  return true;
}

}  // namespace kvrtest
