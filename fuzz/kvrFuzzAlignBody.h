#pragma once
// Body of the kvralign command-line fuzz target. The input is an argument
// list, one token per line. Tokens that name one of the small valid files the
// body writes at start-up (target, source and mask images in every format and
// dimension, a constant image and a single voxel, pre-alignment files of every
// kind) are turned into their paths; tokens with a '/' are dropped, so no other
// file can be named.
//
// Each input runs twice: the option parser alone on the whole list, and then
// the whole program with the registration cut to one level of two iterations,
// writing only under the private directory ("-o" is forced; the list's own
// "-o", "-Reg" and "-steps" are left out).
// A run must end with a status of 0, 1 or -1; success must leave a readable
// transformation and, when written, a readable image; failure must leave no
// result file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kvrAffRegDriver.h"
#include "kvrAffRegEntry.h"
#include "kvrAffRegOptions.h"
#include "kvrFuzzBodies.h"
#include "kvrFuzzCommandLine.h"
#include "kvrRegistrationLimits.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"

namespace kvrfuzz {

// The parser alone on the whole list.
inline bool ParseAlone(std::vector<std::string> args) {
  std::vector<char*> argv = ArgumentVector(args);
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  AffRegInitRegistrationRecord(*reg);
  const int r = AffRegOptMetricArgumentReadin1(static_cast<int>(args.size()), argv.data(), *reg);
  glbVerboseOutput = 0;
  if (r == KVR_AFFREG_PARSE_FAILED || r == KVR_AFFREG_PARSE_REFUSED || r == KVR_AFFREG_PARSE_STOP) return true;
  if (r != KVR_AFFREG_PARSE_OK) return false;
  return !reg->imageTest.IsEmpty() && !reg->imageRef.IsEmpty() &&
         reg->imageTest.GetDimension() == reg->imageRef.GetDimension() && reg->pTransform != nullptr &&
         reg->GetMetricContainer() != nullptr && reg->iNoOfRegistrations >= 0 &&
         reg->iNoOfRegistrations <= kvr::REG_MAX_LEVELS;
}

inline bool FuzzKvralign(const std::uint8_t* data, std::size_t size) {
  if (!AlignInputsReady()) return true;
  const std::vector<std::string> tokens = AlignTokens(data, size);

  std::vector<std::string> args = {"kvralign"};
  args.insert(args.end(), tokens.begin(), tokens.end());
  if (!ParseAlone(args)) return false;

  const std::string out = WorkDir() + "/out";
  const std::string outTransform = out + ".AFF", outImage = out + ".nii.gz";
  std::remove(outTransform.c_str());
  std::remove(outImage.c_str());
  args = {"kvralign", "-Reg", "1", "-steps", "2", "-o", out};
  bool noImage = false;
  for (const std::string& t : tokens) {
    if (t == "-o" || t == "-Reg" || t == "-steps") continue;
    noImage = noImage || t == "-notsaveimage";
    args.push_back(t);
  }
  std::vector<char*> argv = ArgumentVector(args);
  const int status = KvrAlignMain(static_cast<int>(args.size()), argv.data());
  glbVerboseOutput = 0;

  bool sound = status == 0 || status == 1 || status == -1;
  if (status == 0) {
    kvrTransformBase* result = nullptr;
    sound = sound && kvr::ReadTransformFromFile(result, outTransform);
    delete result;
    if (FileExists(outImage)) {
      kvrImageDataT<short> image;
      sound = sound && kvr::OpenImage<short>(&image, outImage) && ImageIsConsistent(image);
    } else {
      sound = sound && noImage;
    }
  } else {
    sound = sound && !FileExists(outTransform) && !FileExists(outImage);
  }
  std::remove(outTransform.c_str());
  std::remove(outImage.c_str());
  return sound;
}

}  // namespace kvrfuzz
