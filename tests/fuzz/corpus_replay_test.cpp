// Replays every saved input of the file-reader fuzz targets (images and
// transformation files, detection results) through the same bodies the libFuzzer programs run
// (under the sanitizer build of the tests). The kvralign target's inputs are
// replayed by tests/apps/kvralignCorpusReplay_test.cpp, which has the
// program's sources.

#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/kvrFuzzBodies.h"
#include "../../fuzz/kvrFuzzDetectBodies.h"
#include "../../fuzz/kvrFuzzLocalBodies.h"
#include "../../fuzz/kvrFuzzLocalAffinesBodies.h"
#include "../../fuzz/kvrFuzzTransformBodies.h"
#include "kvrCorpusReplay.h"

namespace {

struct Target {
  const char* name;
  bool (*body)(const std::uint8_t*, std::size_t);
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySavedInputIsHandledCleanly) {
  kvrtest::ReplayCorpus(GetParam().name, GetParam().body, false);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::ValuesIn(std::vector<Target>{Target{"nifti", kvrfuzz::FuzzNifti}, Target{"gipl", kvrfuzz::FuzzGipl},
                                           Target{"analyze", kvrfuzz::FuzzAnalyze},
                                           Target{"affine_text", kvrfuzz::FuzzAffineText},
                                           Target{"matrix_text", kvrfuzz::FuzzMatrixText},
                                           Target{"transform_file", kvrfuzz::FuzzTransformFile},
                                           Target{"ffd_text", kvrfuzz::FuzzFFDText},
                                           Target{"field_text", kvrfuzz::FuzzFieldText},
                                           Target{"cbplus4", kvrfuzz::FuzzCbPlus4},
                                           Target{"local_affines_text", kvrfuzz::FuzzLocalAffinesText}}),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
