// libFuzzer target: the several/local-affines text readers.
#include <cstddef>
#include <cstdint>

#include "kvrFuzzLocalAffinesBodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Quiets the library's verbose output once, before any input runs.
  glbVerboseOutput = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A false check becomes a trap, so libFuzzer keeps the input as a crash.
  if (!kvrfuzz::FuzzLocalAffinesText(data, size)) __builtin_trap();
  return 0;
}
