// libFuzzer target: the kvralign command line, one argument per input line.
#include <nifti1_io.h>

#include <cstddef>
#include <cstdint>

#include "kvrFuzzAlignBody.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  nifti_set_debug_level(0);
  if (!kvrfuzz::AlignInputsReady()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kvrfuzz::FuzzKvralign(data, size)) __builtin_trap();
  return 0;
}
