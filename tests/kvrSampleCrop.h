#pragma once
// Inputs for the tests that give a result back to a front end: a sample image
// of ../shared/data as it is, or ("crop:" + sample) the middle of the sample
// head (64 x 64 x 24 voxels, placed as in the whole) written by nibabel into a
// scratch folder.

#include <gtest/gtest.h>

#include <string>

#include "kvrRunCommand.h"

namespace kvrtest {

inline std::string SampleOrCrop(const std::string& spec, const std::string& dir) {
  const std::string crop = "crop:";
  const bool cropped = spec.rfind(crop, 0) == 0;
  const std::string in = std::string(KVR_DATA_DIR) + "/" + (cropped ? spec.substr(crop.size()) : spec);
  if (!cropped) return in;
  const std::string out = dir + "/" + in.substr(in.rfind('/') + 1);
  const CommandResult r = RunCommand(std::string(KVR_PYTHON) + " -c " +
                                     Quote("import sys, nibabel as nib\n"
                                           "i = nib.load(sys.argv[1])\n"
                                           "nib.save(i.slicer[32:96, 32:96, 19:43], sys.argv[2])\n") +
                                     " " + Quote(in) + " " + Quote(out));
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

}  // namespace kvrtest
