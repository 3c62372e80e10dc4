// libFuzzer target: the free-form deformation text reader and its 4-D image
// route.
#include <cstddef>
#include <cstdint>

#include "kvrFuzzLocalBodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kvrfuzz::FuzzFFDText(data, size)) __builtin_trap();
  return 0;
}
