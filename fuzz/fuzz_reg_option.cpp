// libFuzzer target: the command line of the library's generic front end
// (kvr::reg_option), one argument per input line.
#include <nifti1_io.h>

#include <cstddef>
#include <cstdint>

#include "kvrFuzzRegOptionBody.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  glbVerboseOutput = 0;
  nifti_set_debug_level(0);
  if (!kvrfuzz::RegOptionInputsReady()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!kvrfuzz::FuzzRegOption(data, size)) __builtin_trap();
  return 0;
}
