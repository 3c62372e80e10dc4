// libFuzzer target: the displacement-field (".FLD") reader, with valid
// component images beside the input.
#include <cstddef>
#include <cstdint>

#include "kvrFuzzLocalBodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kvrfuzz::FuzzFieldText(data, size)) __builtin_trap();
  return 0;
}
