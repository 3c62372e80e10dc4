// libFuzzer target: the Analyze reader.
#include <nifti1_io.h>

#include <cstddef>
#include <cstdint>

#include "kvrFuzzBodies.h"

// Quiets the library's verbose output and nifticlib's debug messages before any input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  nifti_set_debug_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A false check becomes a trap, so libFuzzer records the input as a crash.
  if (!kvrfuzz::FuzzAnalyze(data, size)) __builtin_trap();
  return 0;
}
