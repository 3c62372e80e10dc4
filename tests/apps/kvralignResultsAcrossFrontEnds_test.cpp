// A result carried from one front end to the other: kvralign's affine text
// and plain matrix (its search holds the matrix entries), a peer's plain
// matrix in nine digits, and the generic front end's affine text (its search
// holds rotations, scalings and skews), each given to both with -pre 0 FILE
// -Reg 0, are the map the file holds: the two write the same image, byte for
// byte, and the generic front end's written matrix is the file's, bit for bit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kvrRunCommand.h"
#include "kvrSampleCrop.h"
#include "kvrScratchDir.h"
#include "kvrTransformAffine.h"
#include "kvrWrittenMatrix.h"
#include "registration/frontend/kvrRegOptionRun.h"

namespace {

std::string Bytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 4 x 4 entries of a plain matrix file, parsed as floats.
std::vector<float> PlainMatrix(const std::string& name) {
  std::istringstream in(Bytes(name));
  std::vector<float> m;
  std::string v;
  while (in >> v) m.push_back(std::strtof(v.c_str(), nullptr));
  return m;
}

// The README 3-D line's result on the example head, as a peer would write
// it: entries a float holds only in nine digits, which the rotations,
// scalings and skews composed again give back rounded in their last bits.
const char* const kPlainResult =
    "1.0429531\t-0.104564495\t-0.04457453\t0.13255529\n"
    "0.10966154\t0.96165806\t-0.07474137\t13.200928\n"
    "0.054834973\t0.06757215\t0.99655247\t21.394365\n"
    "0\t0\t0\t1\n";

}  // namespace

TEST(ResultsAcrossFrontEnds, AStartFromEitherFrontEndIsTheMapTheFileHolds) {
  kvrtest::ScratchDir dir;
  const std::string target = kvrtest::SampleOrCrop("crop:head3d/t1.nii.gz", dir.path());
  const std::string source = kvrtest::SampleOrCrop("crop:head3d/t1_moved.nii.gz", dir.path());
  const std::string plain = dir.File("peer.mat");
  std::ofstream(plain) << kPlainResult;

  // The class path: the plain matrix read is its entries as written.
  const std::vector<float> entries = PlainMatrix(plain);
  ASSERT_EQ(entries.size(), 16u);
  kvrTransformAffine read;
  ASSERT_TRUE(read.SetTransformFromFile(plain.c_str()));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read.GetMatrixPointer()[i], entries[i]) << "entry " << i;

  // kvralign's affine text and the generic front end's, each written from the
  // plain matrix.
  const auto kvralign = [&](const std::string& start, const std::string& out) {
    const kvrtest::CommandResult k = kvrtest::RunCommand(
        std::string(KVRALIGN_BINARY) + " -v 0 -target " + kvrtest::Quote(target) + " -source " +
        kvrtest::Quote(source) + " -pre 0 " + kvrtest::Quote(start) + " -Reg 0 -o " + kvrtest::Quote(out));
    EXPECT_EQ(k.status, 0) << k.output;
  };
  const auto regOption = [&](const std::string& start, const std::string& out) {
    const regtest::Outcome r = regtest::RunRegOption(
        {"-aff", "-target", target, "-source", source, "-pre", "0", start, "-Reg", "0", "-o", out}, true);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  kvralign(plain, dir.File("kvralign"));
  regOption(plain, dir.File("reg_option"));

  for (const std::string& start : {plain, dir.File("kvralign.AFF"), dir.File("reg_option.AFF")}) {
    SCOPED_TRACE(start);
    float held[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(start, held));
    const std::string k = dir.File("k_back"), r = dir.File("r_back");
    kvralign(start, k);
    regOption(start, r);
    float written[16];
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(r + ".AFF", written));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(written[i], held[i]) << "entry " << i;
    ASSERT_TRUE(kvrtest::ReadWrittenMatrix(k + ".AFF", written));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(written[i], held[i]) << "entry " << i;
    const std::string image = Bytes(k + ".nii.gz");
    EXPECT_FALSE(image.empty());
    EXPECT_TRUE(image == Bytes(r + ".nii.gz")) << "the two front ends wrote different images";
    EXPECT_TRUE(image == Bytes(dir.File("kvralign.nii.gz"))) << "not the image the start was written with";
  }
}
