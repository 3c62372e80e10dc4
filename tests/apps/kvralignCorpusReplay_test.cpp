// Replays every saved input of the kvralign command-line fuzz target through
// the body the libFuzzer program runs (under the sanitizer build of the
// tests): parser alone, then the whole program on the shortened registration.

#include <gtest/gtest.h>

#include "../../fuzz/kvrFuzzAlignBody.h"
#include "fuzz/kvrCorpusReplay.h"

namespace {

TEST(KvralignCorpusReplay, EverySavedCommandLineIsHandledCleanly) {
  ASSERT_TRUE(kvrfuzz::AlignInputsReady());
  kvrtest::ReplayCorpus("kvralign", kvrfuzz::FuzzKvralign, true);
}

}  // namespace
