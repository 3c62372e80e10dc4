// Replays every saved input of the generic front end's fuzz target through the
// body the libFuzzer program runs (under the sanitizer build of the tests):
// the option parsers alone, then kvr::reg_option on the shortened
// registration.

#include <gtest/gtest.h>

#include "../../fuzz/kvrFuzzRegOptionBody.h"
#include "kvrCorpusReplay.h"

namespace {

TEST(RegOptionCorpusReplay, EverySavedCommandLineIsHandledCleanly) {
  ASSERT_TRUE(kvrfuzz::RegOptionInputsReady());
  kvrtest::ReplayCorpus("reg_option", kvrfuzz::FuzzRegOption, true);
}

}  // namespace
