// Replays every saved input of the image-reader fuzz targets through the same
// bodies the libFuzzer programs run (under the sanitizer build of the tests).

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/kvrFuzzBodies.h"

namespace {

struct Target {
  const char* name;
  bool (*body)(const std::uint8_t*, std::size_t);
};

std::vector<std::string> CorpusFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EverySavedInputIsHandledCleanly) {
  const int verbosity = glbVerboseOutput;
  glbVerboseOutput = 0;
  const std::vector<std::string> files =
      CorpusFiles(std::string(KVR_SOURCE_DIR) + "/fuzz/corpus/" + GetParam().name);
  ASSERT_FALSE(files.empty()) << "no saved inputs for " << GetParam().name;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::testing::internal::CaptureStderr();
    const bool ok = GetParam().body(bytes.data(), bytes.size());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << f;
  }
  glbVerboseOutput = verbosity;
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay,
                         ::testing::Values(Target{"nifti", kvrfuzz::FuzzNifti}, Target{"gipl", kvrfuzz::FuzzGipl},
                                           Target{"analyze", kvrfuzz::FuzzAnalyze}),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
