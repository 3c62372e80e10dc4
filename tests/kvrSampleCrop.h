#pragma once
// Inputs for the tests that give a result back to a front end: a sample image
// of ../shared/data as it is, ("crop:" + sample) the middle of the sample head
// (64 x 64 x 24 voxels, placed as in the whole), or ("picture:" + sample) a
// sample slice as a 2-D picture (an identity header), written by nibabel into
// a scratch folder.

#include <gtest/gtest.h>

#include <string>

#include "kvrRunCommand.h"

namespace kvrtest {

inline std::string SampleOrCrop(const std::string& name, const std::string& dir) {
  const std::string crop = "crop:", picture = "picture:";
  const bool cropped = name.rfind(crop, 0) == 0, pictured = name.rfind(picture, 0) == 0;
  const std::string in = std::string(KVR_DATA_DIR) + "/" +
                         (cropped ? name.substr(crop.size()) : pictured ? name.substr(picture.size()) : name);
  if (!cropped && !pictured) return in;
  const std::string out = dir + "/" + (pictured ? "picture_" : "") + in.substr(in.rfind('/') + 1);
  const char* script = cropped ? "import sys, nibabel as nib\n"
                                 "i = nib.load(sys.argv[1])\n"
                                 "nib.save(i.slicer[32:96, 32:96, 19:43], sys.argv[2])\n"
                               : "import sys, numpy as np, nibabel as nib\n"
                                 "a = np.asarray(nib.load(sys.argv[1]).dataobj)[:, :, 0]\n"
                                 "p = nib.Nifti1Image(a, np.eye(4))\n"
                                 "p.set_qform(np.eye(4), 1)\n"
                                 "nib.save(p, sys.argv[2])\n";
  const CommandResult r =
      RunCommand(std::string(KVR_PYTHON) + " -c " + Quote(script) + " " + Quote(in) + " " + Quote(out));
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

}  // namespace kvrtest
