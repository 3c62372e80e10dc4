// The level map of few-level images: the same mask or label image, whatever
// values store its levels, maps onto the same stored values.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvrImageprocTestImages.h"
#include "kvrIntensityLevelMap.h"

namespace {

struct LevelCase {
  const char* name;
  std::vector<short> values;  // the image's voxels
  bool active;
  int from, step, scale;
  std::vector<short> mapped;  // the voxels mapped (when active)
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class IntensityLevelMapTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(IntensityLevelMapTest, MapsTheLevelsOntoUnitsOfTheirSpacing) {
  const LevelCase& c = GetParam();
  const int size[4] = {static_cast<int>(c.values.size()), 1, 1, 1};
  const float spacing[4] = {1, 1, 1, 1};
  auto image = kvrtest::MakeImage<short>(2, size, spacing);
  ASSERT_TRUE(image);
  for (std::size_t k = 0; k < c.values.size(); ++k) image->SetImageData(static_cast<int>(k), c.values[k]);
  kvrIntensityLevelMap map;
  map.SetFromImage(*image);
  ASSERT_EQ(map.IsActive(), c.active);
  kvrImageDataT<short> out;
  map.Apply(*image, out);
  ASSERT_EQ(out.GetNumberOfPixels(), image->GetNumberOfPixels());
  if (!c.active) {
    EXPECT_EQ(map.GetLevelUnit(), 1);
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(out.GetImageData(static_cast<int>(k)), c.values[k]);
    return;
  }
  EXPECT_EQ(map.GetFrom(), c.from);
  EXPECT_EQ(map.GetStep(), c.step);
  EXPECT_EQ(map.GetScale(), c.scale);
  EXPECT_EQ(map.GetLevelUnit(), c.scale);
  for (std::size_t k = 0; k < c.mapped.size(); ++k)
    EXPECT_EQ(out.GetImageData(static_cast<int>(k)), c.mapped[k]) << "voxel " << k;
  // A value between two levels keeps its fraction of the step.
  EXPECT_EQ(map.Map(c.from + 0.25L * c.step), c.scale / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, IntensityLevelMapTest,
    ::testing::ValuesIn(std::vector<LevelCase>{
        LevelCase{"mask_0_1", {0, 1, 1, 0}, true, 0, 1, 8192, {0, 8192, 8192, 0}},
        LevelCase{"mask_0_255", {0, 255, 255, 0}, true, 0, 255, 8192, {0, 8192, 8192, 0}},
        LevelCase{"mask_20000_20001", {20000, 20001, 20001, 20000}, true, 20000, 1, 8192, {0, 8192, 8192, 0}},
        LevelCase{"mask_negative", {-1000, 1000, -1000}, true, -1000, 2000, 8192, {-0, 8192, 0}},
        // Levels 0, 2, 6: a step of 2, three units and one more in the store.
        LevelCase{"uneven_levels", {0, 2, 6, 2}, true, 0, 2, 4096, {0, 4096, 12288, 4096}},
        LevelCase{"eight_levels", {0, 1, 2, 3, 4, 5, 6, 7}, true, 0, 1, 2048, {0, 2048, 4096, 6144, 8192, 10240, 12288, 14336}},
        LevelCase{"nine_levels", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 1, 1, {}},
        // Levels whose units do not fit the store are left as they are.
        LevelCase{"levels_beyond_the_store", {-32768, 0, 32767}, false, 0, 1, 1, {}},
        LevelCase{"one_level", {7, 7, 7}, false, 0, 1, 1, {}}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

}  // namespace
