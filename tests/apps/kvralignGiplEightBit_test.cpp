// 8-bit GIPL files (types 7 and 8) are read, their values held exactly: a
// colour photograph saved as an 8-bit GIPL file of N x M x 3 with no matrix
// is then named as a colour picture (the reader refused it as 8-bit before,
// so it never was), and the line of grey values that refusal prints, run as
// printed, gives a picture that registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/kvralignTestSupport.h"
#include "kvrImageIO.h"
#include "kvrScratchDir.h"

namespace {

using kvralign_test::Data;
using kvralign_test::Exists;
using kvralign_test::RunKvralign;
using kvralign_test::RunResult;

void PutBig(std::vector<unsigned char>& b, std::size_t at, const void* v, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(v);
  for (std::size_t k = 0; k < n; ++k) b[at + k] = p[n - 1 - k];  // the machine is little-endian
}

// A big-endian GIPL file of `n` voxels of 1 mm with no orientation matrix,
// of type `code` (7 or 8), its voxels `v(i, j, k)`.
template <class V>
void WriteGipl(const std::string& name, const int (&n)[3], std::uint16_t code, V v) {
  std::vector<unsigned char> b(256, 0);
  for (int a = 0; a < 4; ++a) {
    const std::uint16_t s = static_cast<std::uint16_t>(a < 3 ? n[a] : 1);
    PutBig(b, 2 * a, &s, 2);
    const float one = 1.0f;
    PutBig(b, 10 + 4 * a, &one, 4);
  }
  PutBig(b, 8, &code, 2);
  const std::uint32_t magic = 719555000u;
  PutBig(b, 252, &magic, 4);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) b.push_back(static_cast<unsigned char>(v(i, j, k)));
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(GiplEightBit, ValuesAreHeldExactlyAndAColourPictureIsNamedAsColour) {
  kvrtest::ScratchDir dir;
  // Grey values of either sign, exactly.
  const int n1[3] = {5, 3, 1};
  for (const std::uint16_t code : {std::uint16_t{7}, std::uint16_t{8}}) {
    SCOPED_TRACE(code);
    const std::string name = dir.File("grey" + std::to_string(code) + ".gipl");
    WriteGipl(name, n1, code, [](int i, int j, int) { return (i * 61 + j * 97) % 256; });
    kvrImageDataT<short> image;
    ASSERT_TRUE(kvr::OpenImageSafe<short>(&image, name));
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 5; ++i) {
        const int stored = (i * 61 + j * 97) % 256;
        const int value = code == 7 && stored > 127 ? stored - 256 : stored;
        EXPECT_EQ(image.GetImageInfo()->PixelToValue(image.GetPixelGreyscale(i, j, 0)), value) << i << " " << j;
      }
  }
  // A colour picture beside the example slice: named, with its grey line.
  const std::string colour = dir.File("photo.gipl");
  const int n3[3] = {60, 70, 3};
  WriteGipl(colour, n3, 8, [](int i, int j, int c) { return (i * 3 + j * 2 + c * 40) % 200; });
  const std::string target = Data("brain2d/t1_border20.nii.gz");
  const RunResult refused =
      RunKvralign({"-target", target, "-source", colour, "-o", dir.File("refused"), "-Reg", "0", "-v", "0"}, dir.path());
  ASSERT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("a colour picture (3 values a pixel"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("it holds 8-bit values"), std::string::npos) << refused.err;
  const std::size_t from = refused.err.find("python3 -c \"");
  ASSERT_NE(from, std::string::npos) << refused.err;
  const std::size_t end = refused.err.find("\"", from + 12);
  ASSERT_NE(end, std::string::npos) << refused.err;
  const std::string line = std::string(KVR_PYTHON) + refused.err.substr(from + 7, end + 1 - from - 7);
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  const std::string grey = dir.File("photo_grey.nii.gz");
  ASSERT_TRUE(Exists(grey)) << line;
  const RunResult run =
      RunKvralign({"-target", target, "-source", grey, "-o", dir.File("grey"), "-Reg", "0", "-v", "0"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
