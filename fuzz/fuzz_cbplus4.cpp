// libFuzzer target: the "CBPLUS4" detection-result readers and the
// derivations from the points they read.
#include <cstddef>
#include <cstdint>

#include "kvrFuzzDetectBodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kvrfuzz::FuzzCbPlus4(data, size)) __builtin_trap();
  return 0;
}
