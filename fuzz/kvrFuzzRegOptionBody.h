#pragma once
// Body of the fuzz target of the library's generic front end,
// kvr::reg_option. The input is an argument list, one token per line. Tokens
// that name one of the small valid files written at start-up (the images and
// pre-alignment files of the kvralign target, and "CBPLUS4" detection results
// for the target and the source plus one that cannot be read) are turned into
// their paths; tokens with a '/' are dropped, so no other file can be named.
//
// Each input runs twice: the option parsers alone on the whole list, and then
// kvr::reg_option with the registration cut to one level of two iterations,
// writing only under the private directory ("-o" is forced; the list's own
// "-o", "-Reg" and "-steps" are left out).
// A run must end with a status of 0, 1 or -1. Success must leave readable
// results: with "-value <text>" exactly one line "<value>\t<text>" in the
// "-o" file and nothing else; otherwise a readable, finite transformation, the
// resampled source unless "-notsaveimage" was given, and with "-midresult"
// the ten intermediate images. Failure must leave no result file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kvrFuzzBodies.h"
#include "kvrFuzzCommandLine.h"
#include "kvrMetricBase.h"
#include "kvrOptimizerGradient.h"
#include "kvrRegOption.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegistrationLimits.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"

namespace kvrfuzz {

// The kvralign inputs, and detection results: "t.cb4" on the target's grid,
// "s.cb4" the same points moved and stretched, "b.cb4" missing a point.
inline const std::vector<std::string>& RegOptionInputNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = AlignInputNames();
    n.insert(n.end(), {"t.cb4", "s.cb4", "b.cb4"});
    return n;
  }();
  return names;
}

// Writes the named inputs once; false when any cannot be written.
inline bool RegOptionInputsReady() {
  static const bool ready = [] {
    if (!AlignInputsReady()) return false;
    const std::string d = WorkDir() + "/";
    // Top and bottom, then left/right and front/back of the target blob (mm).
    const std::string target = "CBPLUS4\n11 9 16\n11 9 2\n3 9 9\n19 9 9\n11 2 9\n11 16 9\n";
    const std::string source = "CBPLUS4\n14 8 16.5\n14 8 2.5\n5 8 9.5\n23 8 9.5\n14 1 9.5\n14 15 9.5\n";
    const std::string broken = "CBPLUS4\n11 9 16\n11 9 2\n3 9 9\n19 9 9\n11 2 9\n";
    return WriteText(d + "t.cb4", target) && WriteText(d + "s.cb4", source) && WriteText(d + "b.cb4", broken);
  }();
  return ready;
}

// The option parsers alone on the whole list, in the driver's order, as far
// as they succeed. A parser that accepts the list must leave what the next
// steps rely on.
inline bool ParseRegOptionAlone(std::vector<std::string> args) {
  std::vector<char*> argv = ArgumentVector(args);
  const int argc = static_cast<int>(args.size());
  std::unique_ptr<kvrRegistrationStruct> reg(new kvrRegistrationStruct());
  reg->iDimension = 3;
  reg->iPreType = 11;
  kvrOptimizerGradient* optimiser = nullptr;
  bool sound = true;
  if (kvr::RegArg(argc, argv.data(), *reg, reg->iDimension)) {
    sound = !reg->imageTest.IsEmpty() && reg->pImageTestCopy != nullptr && reg->pTransform != nullptr &&
            reg->iNoOfRegistrations >= 0 && reg->iNoOfRegistrations <= kvr::REG_MAX_LEVELS &&
            reg->stMetricContainer.iIntensityRangeMode >= 1 &&
            reg->stMetricContainer.iIntensityRangeMode <= 5;
    if (sound && kvr::RegNewOptimiser(*reg, optimiser)) {
      sound = optimiser != nullptr;
      if (sound && kvr::RegAffineArg(argc, argv.data(), *reg) && kvr::RegOptimiseArg(argc, argv.data(), *reg) &&
          kvr::RegMetricArg(argc, argv.data(), *reg, reg->pMetricContainer) == 0)
        sound = reg->pMetricContainer != nullptr;
    }
  }
  glbVerboseOutput = 0;
  delete optimiser;
  reg->FreeRegistrationStruct();
  return sound;
}

// The text after the first "-value" (from the first argument on) that has
// one; false when there is none.
inline bool ValueText(const std::vector<std::string>& args, std::string& text) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-value") {
      text = args[i + 1];
      return true;
    }
  return false;
}

// The "-value" file holds exactly one line: a number with six decimals, a
// tab and the text.
inline bool ValueFileIsSound(const std::string& name, const std::string& text) {
  std::ifstream in(name, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t tab = content.find('\t');
  if (!in.good() && !in.eof()) return false;
  if (tab == std::string::npos || content != content.substr(0, tab) + "\t" + text + "\n") return false;
  const std::string number = content.substr(0, tab);
  char* end = nullptr;
  const double v = std::strtod(number.c_str(), &end);
  const std::size_t dot = number.find('.');
  return !number.empty() && end == number.c_str() + number.size() && std::isfinite(v) &&
         dot != std::string::npos && number.size() - dot - 1 == 6;
}

inline bool FuzzRegOption(const std::uint8_t* data, std::size_t size) {
  if (!RegOptionInputsReady()) return true;
  const std::vector<std::string> tokens = CommandTokens(data, size, RegOptionInputNames());

  std::vector<std::string> args = {"reg_option"};
  args.insert(args.end(), tokens.begin(), tokens.end());
  if (!ParseRegOptionAlone(args)) return false;

  const std::string out = WorkDir() + "/out";
  std::vector<std::string> results = {out, out + ".AFF", out + ".nii.gz"};
  for (int i = 0; i < 10; ++i) results.push_back(out + "_" + std::to_string(i) + ".nii.gz");
  auto removeResults = [&results] {
    for (const std::string& r : results) std::remove(r.c_str());
  };
  removeResults();

  args = {"reg_option", "-Reg", "1", "-steps", "2", "-o", out};
  bool noImage = false, middle = false;
  for (const std::string& t : tokens) {
    if (t == "-o" || t == "-Reg" || t == "-steps") continue;
    noImage = noImage || t == "-notsaveimage";
    middle = middle || t == "-midresult";
    args.push_back(t);
  }
  std::string text;
  const bool value = ValueText(args, text);
  std::vector<char*> argv = ArgumentVector(args);
  const int status = kvr::reg_option(static_cast<int>(args.size()), argv.data());
  glbVerboseOutput = 0;

  bool sound = status == 0 || status == 1 || status == -1;
  if (status == 0 && value) {
    sound = sound && ValueFileIsSound(out, text);
    for (std::size_t i = 1; i < results.size(); ++i) sound = sound && !FileExists(results[i]);
  } else if (status == 0) {
    kvrTransformBase* result = nullptr;
    sound = sound && !FileExists(out) && kvr::ReadTransformFromFile(result, out + ".AFF");
    for (int i = 0; sound && i < result->GetNoParameters(); ++i) sound = std::isfinite(result->GetParameters(i));
    delete result;
    std::vector<std::string> images;
    if (!noImage) images.push_back(out + ".nii.gz");
    if (middle)
      for (int i = 0; i < 10; ++i) images.push_back(out + "_" + std::to_string(i) + ".nii.gz");
    for (const std::string& name : images) {
      kvrImageDataT<short> image;
      sound = sound && kvr::OpenImage<short>(&image, name) && ImageIsConsistent(image);
    }
    if (!middle)
      for (int i = 0; i < 10; ++i) sound = sound && !FileExists(out + "_" + std::to_string(i) + ".nii.gz");
  } else {
    for (const std::string& r : results) sound = sound && !FileExists(r);
  }
  removeResults();
  return sound;
}

}  // namespace kvrfuzz
