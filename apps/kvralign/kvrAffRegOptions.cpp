/*
 * Reads the kvralign command line into the registration record in five passes over one argument
 * list. Each pass picks out its own options, marks their tokens as used and skips the rest, so an
 * option may stand anywhere on the line. The passes run in order and stop at the first status that
 * is not OK. Then -v is marked, every token no pass used gets a warning, and the images are
 * checked against each other. After that the pre-alignment is applied to the transformation and
 * the metrics are registered in the container. The order matters: masks are dilated only after all
 * images are read, the start needs the images checked, and the metrics need the weights that -mimg
 * set. KVR_AFFREG_PARSE_STOP stands for a missing or unreadable image (the driver then exits with
 * -1); every other failure exits with 1.
 */
#include "kvrAffRegOptions.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kvrArgList.h"
#include "kvrImageIO.h"
#include "kvrMetricCCMatrixAnalytical.h"
#include "kvrMetricContainer.h"
#include "kvrMetricEnums.h"
#include "kvrMetricMIMatrix.h"
#include "kvrMorphologyT.h"
#include "kvrNumberText.h"
#include "kvrRegOptionParsers.h"
#include "kvrRegResultChecks.h"
#include "kvrRegSetup.h"
#include "kvrTargetCentredWorld.h"
#include "kvrResultNames.h"
#include "kvrRegistrationStruct.h"
#include "kvrTransformAffine.h"
#include "kvrTransformBase.h"
#include "kvrTransformFactory.h"
#include "kvrUtil.h"

namespace {

// The record's capacities: the number of registration levels and the number of extra image pairs.
// Every per-level array and every per-pair array is sized by these.
const int kLevels = kvr::REG_MAX_LEVELS;
const int kPairs = kvr::REG_MAX_OTHER_PAIRS;

using ArgList = kvrArgList;

// The whole token as a finite number.
bool ParseNumber(const std::string& token, double& value) {
  // Trims the token, then requires the whole rest to be one finite number. "2.5" gives 2.5; "2.5x"
  // fails because end stops at the x; "inf", "nan" and an empty token fail.
  std::string t = token;
  kvr::trim_both(t);
  if (t.empty()) return false;
  // Cleared so that ERANGE can only come from this conversion.
  errno = 0;
  char* end = nullptr;
  const double v = kvr::StrToDoubleC(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0' || !std::isfinite(v) || errno == ERANGE) return false;
  value = v;
  return true;
}

// Values past the float range are refused before narrowing: 1e39 is an error rather than an
// infinite step or weight.
bool ReadFloat(const std::string& option, const std::string& token, float& out) {
  double v = 0.0;
  if (!ParseNumber(token, v) || std::fabs(v) > FLT_MAX) {
    std::cerr << "error: option " << option << " expects a number, got \"" << token << "\"\n";
    return false;
  }
  out = static_cast<float>(v);
  return true;
}

// A number truncated toward zero.
bool ReadInt(const std::string& option, const std::string& token, int& out) {
  // Accepts values strictly above INT_MIN and below INT_MAX + 1, then truncates toward zero: "2.7"
  // gives 2 and "-0.9" gives 0.
  double v = 0.0;
  if (!ParseNumber(token, v) || v <= static_cast<double>(INT_MIN) || v >= static_cast<double>(INT_MAX) + 1.0) {
    std::cerr << "error: option " << option << " expects an integer, got \"" << token << "\"\n";
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

// The list readers' conversions by the level array's type.
bool ReadValue(const std::string& option, const std::string& token, float& out) {
  return ReadFloat(option, token, out);
}
bool ReadValue(const std::string& option, const std::string& token, int& out) { return ReadInt(option, token, out); }

// Reads the values of the list option at token i into levels[count], ...;
// count grows with each value. Returns the index of the last token consumed,
// or -1 after an error line (a value that is no number, or a level past the
// record's capacity).
template <class T>
int ReadLevelList(ArgList& args, int i, T (&levels)[kLevels], int& count) {
  // count is both the level the list starts at and, on return, one past the last level filled.
  // REFUSE_OVERFLOW makes more values than levels an error instead of being dropped.
  return args.ReadLevelList(
      i, levels, count, [](const std::string& option, const std::string& token, T& out) {
        return ReadValue(option, token, out);
      },
      ArgList::REFUSE_OVERFLOW);
}

// The reader is chosen by the name's extension: another one (an Analyze 7.5
// pair, say) is named in the error line. Both readers note the file among the
// record's inputs, which no result may replace. What the 16-bit store did
// with an image's values is said naming its `role` ("the target image").
bool ReadMainImage(kvrRegistrationStruct& reg, const std::string& name, kvrImageDataT<short>& image,
                   const char* errorLine, const std::string& role) {
  // The name is noted before the read, so it is on the input list whatever the outcome of the
  // read.
  reg.strInputImageFiles.push_back(name);
  // An image that opens but holds no data counts as a failure too.
  if (kvr::OpenImageSafe<short>(&image, name, role) && !image.IsEmpty()) return true;
  // The line names the image (a run over many scans shows which one failed).
  std::cerr << errorLine << " " << name;
  // The hints go by the extension. A .hdr/.img pair whose header is under 348 bytes (the NIfTI-1
  // header size) is named as short. A pair that is not NIfTI-1 gets the Analyze text. Pictures and
  // other extensions are told which formats are read.
  const std::string e = kvr::GetExtension(name);
  const bool pair = e == "hdr" || e == "img";
  if (pair && kvr::RegularFileSize(kvr::PairHeaderName(name)) < 348)
    std::cerr << ": its header " << kvr::PairHeaderName(name) << " is missing or shorter than 348 bytes";
  else if (pair && !kvr::IsNifti1PairHeader(name))
    std::cerr << kvr::AnalyzePairText(name, "kvralign");
  else if (kvr::IsPictureFileName(name))
    std::cerr << ": kvralign reads .nii, .nii.gz and .gipl files and NIfTI-1 .hdr/.img pairs only; convert a "
                 "picture to .nii.gz with the picture recipe of docs/kvralign.md (\"To convert a picture\"), which "
                 "puts it in the slice's pixel order with its pixel size";
  else if (!pair && e != "nii" && e != "nii.gz" && e != "gipl")
    std::cerr << ": kvralign reads .nii, .nii.gz and .gipl files and NIfTI-1 .hdr/.img pairs only (convert an "
                 "Analyze 7.5 pair to .nii first)";
  // Ends the error line in every case, including when no hint applies.
  std::cerr << "\n";
  return false;
}

// Unlike ReadMainImage, it gives no hint on the format; the line names the option and the file.
bool ReadOtherImage(kvrRegistrationStruct& reg, const std::string& option, const std::string& name,
                    kvrImageDataT<short>& image, const std::string& role) {
  reg.strInputImageFiles.push_back(name);
  if (kvr::OpenImageSafe<short>(&image, name, role) && !image.IsEmpty()) return true;
  std::cerr << "error: option " << option << ": cannot read image " << name << "\n";
  return false;
}

// What the line gave one extra pair's setting (-mimgmetric, -mimgmaskt or
// -mimgmaskr), pair by pair: as written, and its value.
struct PairSettingGiven {
  // One slot per extra pair, index 0 for pair 1. An empty written string means the pair has no
  // setting yet.
  std::string written[kPairs], value[kPairs];
};

// Notes `written` (its value `value`) for pairs first..last (0 first; all of
// them for -mimgmaskr -1). A pair given another value before would silently
// take the later one, whichever order the line has: false after an "error: "
// line naming both.
bool PairSettingOnce(PairSettingGiven& given, int first, int last, const std::string& written,
                     const std::string& value) {
  // Every pair in the range is checked before any is noted, so a refused setting changes nothing.
  // Repeating the same value passes: "-mimgmetric 1 cc" twice is accepted, while cc and then nmi
  // for pair 1 is refused.
  for (int k = first; k <= last; ++k) {
    if (given.written[k].empty() || given.value[k] == value) continue;
    std::cerr << "error: " << given.written[k] << " and " << written << " both set extra pair " << k + 1
              << ", but a pair takes one; give one\n";
    return false;
  }
  for (int k = first; k <= last; ++k) {
    given.written[k] = written;
    given.value[k] = value;
  }
  return true;
}

// Pass 1: images, masks, output, region, levels and per-level smoothing.
int ParseImagesAndLevels(ArgList& args, kvrRegistrationStruct& reg) {
  // Tokens of other passes are skipped here. After an option with values, i moves past the values
  // it consumed.
  for (int i = 1; i < args.Count(); ++i) {
    const std::string a = args[i];
    if (a == "-test" || a == "-target") {
      // A missing or unreadable main image returns STOP, which leads to exit status -1 rather than
      // 1.
      if (!args.NameFollows(i + 1, a, "an image name")) return KVR_AFFREG_PARSE_STOP;
      if (!ReadMainImage(reg, args[i + 1], reg.imageTest, "error: open test image", "the target image"))
        return KVR_AFFREG_PARSE_STOP;
      // A copy of the target is kept beside it. The record's dimension is taken from the target
      // only when no dimension has been set yet (below 1).
      reg.imageTest.CloneTo(reg.pImageTestCopy);
      if (reg.iDimension < 1) reg.iDimension = reg.imageTest.GetDimension();
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-ref" || a == "-source") {
      if (!args.NameFollows(i + 1, a, "an image name")) return KVR_AFFREG_PARSE_STOP;
      if (!ReadMainImage(reg, args[i + 1], reg.imageRef, "error: open source image", "the source image"))
        return KVR_AFFREG_PARSE_STOP;
      reg.imageRef.CloneTo(reg.pImageRefCopy);
      // The source is cloned twice, into the kept copy and into the working image.
      reg.imageRef.CloneTo(reg.pImageRefWork);
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-o") {
      // An option in the name's place (or none) would make the results
      // "-notsaveimage.AFF" or the hidden ".AFF".
      if (!args.NameFollows(i + 1, a, "the save name of the results")) return KVR_AFFREG_PARSE_FAILED;
      // A name with no file name of its own ("out/", "") would too.
      if (!kvr::CheckSaveName(args[i + 1])) return KVR_AFFREG_PARSE_REFUSED;
      reg.strSaveName = args[i + 1];
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-notsaveimage") {
      // Only switches off the resampled image; the transformation is still written.
      reg.bSaveImage = false;
      args.Use(i, i);
    } else if (a == "-maskt") {
      if (!args.NameFollows(i + 1, a, "an image name")) return KVR_AFFREG_PARSE_STOP;
      if (!ReadMainImage(reg, args[i + 1], reg.imageTestMask, "error: open mask image test", "the target mask"))
        return KVR_AFFREG_PARSE_STOP;
      kvr::HoldSignInPixels(reg.imageTestMask);  // inside where the value is above 0
      reg.imageTestMask.CloneTo(reg.pImageTestMaskCopy);
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-maskr") {
      if (!args.NameFollows(i + 1, a, "an image name")) return KVR_AFFREG_PARSE_STOP;
      if (!ReadMainImage(reg, args[i + 1], reg.imageRefMask, "error: open mask image source", "the source mask"))
        return KVR_AFFREG_PARSE_STOP;
      kvr::HoldSignInPixels(reg.imageRefMask);  // inside where the value is above 0
      reg.imageRefMask.CloneTo(reg.pImageRefMaskCopy);
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-masktdi" || a == "-maskrdi") {
      // -masktdi and -maskrdi both need one number, and only -masktdi is range-checked. The value
      // is stored for the dilation after the loop.
      if (!args.ValuesFollow(i, 1, "a value (the dilation in mm)")) return KVR_AFFREG_PARSE_FAILED;
      float v = 0.0f;
      // -maskrdi has no effect here.
      if (!ReadFloat(a, args[i + 1], v) || (a == "-masktdi" && !kvr::CheckMaskDilation(a, v)))
        return KVR_AFFREG_PARSE_FAILED;
      (a == "-masktdi" ? reg.fMaskTestDilate : reg.fMaskRefDilate) = v;
      // Marks the option and its value as used, so they are not warned of later.
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-roi" || a == "-ROI") {
      if (!args.ValuesFollow(i, 3, "three values (a target pixel's x, y and z)")) return KVR_AFFREG_PARSE_FAILED;
      // -roi fills the region's start pixel and -ROI its end pixel; the values are truncated to
      // integers.
      int* roi = (a == "-roi") ? reg.iRoiFrom : reg.iRoiTo;
      for (int k = 0; k < 3; ++k)
        if (!ReadInt(a, args[i + 1 + k], roi[k])) return KVR_AFFREG_PARSE_FAILED;
      args.Use(i, i + 3);
      i += 3;
    } else if (a == "-Reg") {
      if (!args.ValuesFollow(i, 1, "a value (the number of registration levels)")) return KVR_AFFREG_PARSE_FAILED;
      int n = 0;
      if (!ReadInt(a, args[i + 1], n)) return KVR_AFFREG_PARSE_FAILED;
      // 0 is allowed: no level is searched and the source is only resampled. Above kLevels the
      // per-level arrays could not hold the levels.
      if (n < 0 || n > kLevels) {
        std::cerr << "error: option -Reg " << n << ": the number of registration levels must lie in 0.." << kLevels
                  << "\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      reg.iNoOfRegistrations = n;
      args.Use(i, i + 1);
      i += 1;
    } else if (a == "-smootht" || a == "-smoothr") {
      // Binds to the target's or the source's smoothing array, so one reader serves both options.
      float(&levels)[kLevels] = (a == "-smootht") ? reg.fSmoothTest : reg.fSmoothRef;
      int count = 0;  // every occurrence starts again at level 0
      const int last = ReadLevelList(args, i, levels, count);
      if (last < 0) return KVR_AFFREG_PARSE_FAILED;
      // The number of values given is passed on for the levels this occurrence did not set.
      kvrRegistrationStruct::FillLevelsForward(levels, count);
      args.Use(i, last);
      i = last;
    }
  }

  // In the mm of the pixels the mask is taken on (a picture mask of a slice:
  // the slice's).
  kvr::DilateRegistrationMask(reg.imageTestMask, reg.fMaskTestDilate, "test",
                              kvr::MaskPixelSpacingMm(reg.imageTest, reg.imageTestMask));
  // Done after the loop, so -masktdi works the same before or after -maskt on the line. The
  // spacing comes from the target and its mask.
  return KVR_AFFREG_PARSE_OK;
}

// Pass 2: per-level optimisation settings.
int ParseLevelSettings(ArgList& args, kvrRegistrationStruct& reg) {
  // Every level starts at the 0.2 default, which -length then overwrites level by level.
  for (int l = 0; l < kLevels; ++l) reg.fStepLength[l] = 0.2f;
  // One counter per option. Unlike the smoothing lists, a repeated option here goes on from the
  // level where the last one stopped: "-length 0.2 -length 0.1" fills levels 1 and 2.
  int cSampling = 0, cLength = 0, cLine = 0, cRegular = 0, cSteps = 0;
  for (int i = 1; i < args.Count(); ++i) {
    const std::string a = args[i];
    // Each -sub occurrence is one level's sampling, with three spacings and an optional fourth for
    // the time axis.
    if (a == "-sub") {
      if (!args.ValuesFollow(i, 3, "three values (the sampling spacings along x, y and z)"))
        return KVR_AFFREG_PARSE_FAILED;
      // More -sub occurrences than levels are refused rather than dropped.
      if (cSampling >= kLevels) {
        std::cerr << "error: option -sub given more than " << kLevels << " times (one per level)\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < 3; ++k)
        if (!ReadFloat(a, args[i + 1 + k], v[k])) return KVR_AFFREG_PARSE_FAILED;
      int n = 3;
      // A fourth token is read only when it exists, is a value and is digital. So "-sub 3 3 3 -Reg
      // 2" takes three values and leaves -Reg to pass 1.
      if (args.Follow(i, 4) && args.IsValue(i + 4) && kvr::is_digital(args[i + 4])) {
        if (!ReadFloat(a, args[i + 4], v[3])) return KVR_AFFREG_PARSE_FAILED;
        n = 4;
      }
      if (!kvr::CheckSubSamplingValues(v, n)) return KVR_AFFREG_PARSE_FAILED;
      // The level's value tokens are noted so that WarnLevelValuesNotUsed can name values for
      // levels beyond -Reg.
      args.NoteLevelValue(a, cSampling, i + 1, i + n);
      // Post-increment: this occurrence fills level cSampling, and the next one fills the level
      // after it.
      reg.SetLevelSampling(cSampling++, v, n);
      args.Use(i, i + n);
      i += n;
    } else if (a == "-length" || a == "-regular" || a == "-steps" || a == "-linesearch" || a == "-line" ||
               a == "-linearsearch") {
      int last = -1;
      // first remembers where this occurrence began, so only its new lengths are checked.
      if (a == "-length") {
        const int first = cLength;
        last = ReadLevelList(args, i, reg.fStepLength, cLength);
        // The first level's length also sets every finite-difference step.
        if (last >= 0 && !kvr::CheckStepLengths(reg.fStepLength, first, cLength)) return KVR_AFFREG_PARSE_FAILED;
      }
      else if (a == "-regular")
        last = ReadLevelList(args, i, reg.fRegularRate, cRegular);
      else if (a == "-steps") {
        // As with -length, only the counts this occurrence added are checked.
        const int first = cSteps;
        last = ReadLevelList(args, i, reg.iSteps, cSteps);
        if (last >= 0 && !kvr::CheckIterationCounts(reg.iSteps, first, cSteps)) return KVR_AFFREG_PARSE_FAILED;
      }
      else
        last = ReadLevelList(args, i, reg.iLineSearch, cLine);
      // A failed list (not a number, or more values than levels) stops the pass.
      if (last < 0) return KVR_AFFREG_PARSE_FAILED;
      args.Use(i, last);
      i = last;
    }
  }
  // The five counts are handed over together to fill the levels that no option reached.
  reg.FillLevelSettingsForward(cSampling, cLength, cLine, cRegular, cSteps);
  return KVR_AFFREG_PARSE_OK;
}

// Shared by -cc and by -mimgmetric cc, so the main pair and the extra pairs get the same square
// correlation measure.
kvrMetricBase* NewSquareCC() {
  kvrMetricCCMatrixAnalytical* m = new kvrMetricCCMatrixAnalytical();
  m->SetMetricToSquareCC();
  return m;
}

// Pass 3: the main metric and the histogram settings.
int ParseMetrics(ArgList& args, kvrRegistrationStruct& reg) {
  kvrStructMetricContainer& mc = reg.stMetricContainer;
  // Tracks -mimgmetric per extra pair, so two different measures for one pair are refused.
  PairSettingGiven measures;
  for (int i = 1; i < args.Count(); ++i) {
    const std::string a = args[i];
    // Each of -nmi, -cc, -ssd and -MI puts its measure into slot 0, the main pair's, through
    // ReplaceMetric.
    if (a == "-nmi") {
      reg.ReplaceMetric(0, new kvrMetricMIMatrix());
      args.Use(i, i);
    } else if (a == "-cc") {
      reg.ReplaceMetric(0, NewSquareCC());
      if (glbVerboseOutput > 0) std::cout << "success: use square correlation coefficient as metric\n";
      args.Use(i, i);
    } else if (a == "-ssd") {
      kvrMetricCCMatrixAnalytical* m = new kvrMetricCCMatrixAnalytical();
      m->SetMetricToMinusSSD();
      reg.ReplaceMetric(0, m);
      if (glbVerboseOutput > 0) std::cout << "success: use minus sum square difference as metric\n";
      args.Use(i, i);
    } else if (a == "-MI") {
      if (!args.ValuesFollow(i, 3, "three values (the pdf type, the MI type and the number of histogram bins)"))
        return KVR_AFFREG_PARSE_FAILED;
      int pdf = 0, type = 0, bins = 0;
      if (!ReadInt(a, args[i + 1], pdf) || !ReadInt(a, args[i + 2], type) || !ReadInt(a, args[i + 3], bins))
        return KVR_AFFREG_PARSE_FAILED;
      // The pdf and MI type are checked here before any metric is made, so a refused value
      // allocates nothing.
      if (pdf != 1 && pdf != 2 && pdf != 3) {
        std::cerr << "error: option -MI: the pdf type " << pdf
                  << " is not 1 (B-spline Parzen window), 2 (histogram) or 3 (B-spline Parzen window on the source's "
                     "intensities, plain bins on the target's)\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      if (type != 1 && type != 2) {
        std::cerr << "error: option -MI: the MI type " << type << " is neither 1 (MI) nor 2 (normalised MI)\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      kvrMetricMIMatrix* m = new kvrMetricMIMatrix();
      m->SetPDFType(static_cast<kvr::TypeHistogramCompute>(pdf));
      m->SetMIType(static_cast<kvr::TypeMutualInformation>(type));
      // The bin count is left to the metric to judge. On refusal the metric is deleted here, since
      // it was never handed to the record.
      if (!m->SetNumberOfHistogramBins(bins)) {
        delete m;
        std::cerr << "error: option -MI: invalid number of histogram bins " << bins << "\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      reg.ReplaceMetric(0, m);
      args.Use(i, i + 3);
      i += 3;
    } else if (a == "-MIIB") {
      if (!args.ValuesFollow(i, 1, "a value (the intensity range mode)")) return KVR_AFFREG_PARSE_FAILED;
      int mode = 0;
      if (!ReadInt(a, args[i + 1], mode)) return KVR_AFFREG_PARSE_FAILED;
      mc.iIntensityRangeMode = mode;
      int last = i + 1;
      // Modes other than PRESET take one value. The mode itself is stored without a range check.
      if (mode == kvr::PRESET) {
        // In the files' units: each image's pixels follow from its rescale
        // (PresetIntensityRangesInPixels, when the metrics are registered).
        float from = 0, to = 0;
        // PRESET needs two more value tokens, and their absence is told with its own error line.
        if (!args.Follow(i, 3) || !args.IsValue(i + 2) || !args.IsValue(i + 3)) {
          std::cerr << "error: option -MIIB 5 needs two numbers, the intensity range from and to\n";
          return KVR_AFFREG_PARSE_FAILED;
        }
        if (!ReadFloat(a, args[i + 2], from) || !ReadFloat(a, args[i + 3], to)) return KVR_AFFREG_PARSE_FAILED;
        // The range must fit the 16-bit pixel store and be non-empty: "-MIIB 5 0 0" and "-MIIB 5 0
        // 40000" are both refused.
        if (from < SHRT_MIN || to > SHRT_MAX || to <= from) {
          std::cerr << "error: option -MIIB 5 " << from << " " << to
                    << ": the range needs from < to within the 16-bit pixel values\n";
          return KVR_AFFREG_PARSE_FAILED;
        }
        mc.fIntensityRangePreset[0] = from;
        mc.fIntensityRangePreset[1] = to;
        last = i + 3;
      }
      args.Use(i, last);
      i = last;
    } else if (a == "-mimgmetric") {
      if (!args.ValuesFollow(i, 2, "two values (the extra pair's number and nmi or cc)"))
        return KVR_AFFREG_PARSE_FAILED;
      int index = 0;
      if (!ReadInt(a, args[i + 1], index)) return KVR_AFFREG_PARSE_FAILED;
      // Extra pairs are counted from 1 on the line, and pair k uses metric slot k, since slot 0 is
      // the main pair's.
      if (index < 1 || index > kPairs) {
        std::cout << "error: index of metric invalid!\n";
        std::cout.flush();
        return KVR_AFFREG_PARSE_FAILED;
      }
      // Any other word was taken as nmi.
      const std::string measure = args[i + 2];
      // Only nmi and cc are accepted, so a misspelt measure is an error rather than a silent nmi.
      if (measure != "nmi" && measure != "cc") {
        std::cerr << "error: option -mimgmetric " << args[i + 1] << " " << measure
                  << ": the measure of an extra pair is nmi or cc\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      // The whole option as written is stored, so a conflict line can quote both occurrences.
      if (!PairSettingOnce(measures, index - 1, index - 1, a + " " + args[i + 1] + " " + measure, measure))
        return KVR_AFFREG_PARSE_FAILED;
      // The metric goes into slot index, matching the weight slot that -mimg fills for the same
      // pair.
      reg.ReplaceMetric(index, measure == "cc" ? NewSquareCC() : new kvrMetricMIMatrix());
      args.Use(i, i + 2);
      i += 2;
    }
  }
  return KVR_AFFREG_PARSE_OK;
}

// Pass 4: extra image pairs with their weights and masks.
int ParseOtherPairs(ArgList& args, kvrRegistrationStruct& reg) {
  kvrStructMultiImage& mi = reg.stMultiImage;
  PairSettingGiven targetMasks, sourceMasks;
  kvrStructMetricContainer& mc = reg.stMetricContainer;
  for (int i = 1; i < args.Count(); ++i) {
    const std::string a = args[i];
    // The layout is -mimg n, then n targets, n sources and up to n weights. For n = 2: i+2 and i+3
    // are the targets, i+4 and i+5 the sources, and the weights start at i+6.
    if (a == "-mimg") {
      if (!args.ValuesFollow(i, 1, "a value (the number of extra image pairs) and the pairs' images"))
        return KVR_AFFREG_PARSE_FAILED;
      int n = 0;
      if (!ReadInt(a, args[i + 1], n)) return KVR_AFFREG_PARSE_FAILED;
      if (n < 1 || n > kPairs) {
        std::cerr << "error: option -mimg " << n << ": the number of extra image pairs must lie in 1.." << kPairs
                  << "\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      // All 2n image tokens must exist before any is looked at.
      if (!args.Follow(i + 1, 2 * n)) {
        std::cerr << "error: option -mimg " << n << " needs " << n << " target and " << n << " source images\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      // Every image name is checked before the first read, so a short or mixed-up list reads no
      // image.
      for (int k = 2; k <= 1 + 2 * n; ++k)
        if (!args.NameFollows(i + k, a + " " + args[i + 1], "image names")) return KVR_AFFREG_PARSE_FAILED;
      mi.iNoOfOtherMetrics = n;
      for (int k = 1; k <= n; ++k) {
        const std::string pair = " of extra pair " + std::to_string(k);
        if (!ReadOtherImage(reg, a, args[i + 1 + k], mi.imageTestOther[k - 1], "the target image" + pair))
          return KVR_AFFREG_PARSE_FAILED;
        if (!ReadOtherImage(reg, a, args[i + 1 + n + k], mi.imageRefOther[k - 1], "the source image" + pair))
          return KVR_AFFREG_PARSE_FAILED;
        // Each extra image gets a kept copy beside the working one, as the main images do.
        mi.imageTestOtherCopy[k - 1].CloneFrom(&mi.imageTestOther[k - 1]);
        mi.imageRefOtherCopy[k - 1].CloneFrom(&mi.imageRefOther[k - 1]);
      }
      // Weights are the numeric tokens after the sources, at most n of them. With "-mimg 2 t1 t2
      // s1 s2 0.5" pair 1 gets 0.5 and pair 2 keeps the weight it had.
      int last = i + 1 + 2 * n;
      for (int j = 0; j < n && args.Follow(last, 1) && kvr::is_digital(args[last + 1]); ++j) {
        float w = 0.0f;
        if (!ReadFloat(a, args[last + 1], w) || !kvr::CheckExtraPairWeight(j + 1, args[last + 1], w))
          return KVR_AFFREG_PARSE_FAILED;
        mi.fOtherMetricWeights[j] = w;
        mc.fMetricWeights[j + 1] = w;
        ++last;
      }
      // Pairs past n get weight 0, so AffRegSetMetric skips their metrics.
      for (int j = n; j < kPairs; ++j) {
        mi.fOtherMetricWeights[j] = 0.0f;
        mc.fMetricWeights[j + 1] = 0.0f;
      }
      if (glbVerboseOutput > 0)
        std::cout << "success: read images and weights for other metrics (" << n << ") in the container\n";
      args.Use(i, last);
      i = last;
    } else if (a == "-mimgmaskt" || a == "-mimgmaskr") {
      // Both tokens must exist and the first must be a value; the mask name is checked separately
      // below.
      if (!args.CountFollows(i, 2, "two values (the extra pair's number and a mask image)") ||
          !args.ValuesFollow(i, 1, "two values (the extra pair's number and a mask image)"))
        return KVR_AFFREG_PARSE_FAILED;
      int index = 0;
      if (!ReadInt(a, args[i + 1], index)) return KVR_AFFREG_PARSE_FAILED;
      const bool target = (a == "-mimgmaskt");
      // -1, meaning every pair, is taken only from -mimgmaskr. For -mimgmaskt, -1 fails the range
      // check.
      const bool all = (!target && index == -1);
      if (!all && (index < 1 || index > kPairs)) {
        std::cout << "error: index of other metric invalid!\n";
        std::cout.flush();
        return KVR_AFFREG_PARSE_FAILED;
      }
      kvrImageDataT<short>* masks = target ? mi.imageTestMaskOther : mi.imageRefMaskOther;
      kvrImageDataT<short>* copies = target ? mi.imageTestMaskOtherCopy : mi.imageRefMaskOtherCopy;
      // With -1 the mask is read into slot 0 and copied from there to the rest.
      const int first = all ? 0 : index - 1;
      if (!args.NameFollows(i + 2, a, "an image name")) return KVR_AFFREG_PARSE_FAILED;
      // With -1 the check covers every pair, so an earlier mask for any single pair conflicts
      // unless it is the same file.
      if (!PairSettingOnce(target ? targetMasks : sourceMasks, first, all ? kPairs - 1 : first,
                           a + " " + args[i + 1] + " " + args[i + 2], args[i + 2]))
        return KVR_AFFREG_PARSE_FAILED;
      const std::string role = std::string(target ? "the target mask" : "the source mask") +
                               (all ? " of every extra pair" : " of extra pair " + std::to_string(index));
      if (!ReadOtherImage(reg, a, args[i + 2], masks[first], role)) return KVR_AFFREG_PARSE_FAILED;
      // The sign is held before the copy, so the copy and every clone share the same inside.
      kvr::HoldSignInPixels(masks[first]);  // inside where the value is above 0
      copies[first].CloneFrom(&masks[first]);
      // Slot 0 is copied into each other pair's mask and its kept copy.
      if (all) {
        for (int k = 1; k < kPairs; ++k) {
          masks[k].CloneFrom(&masks[0]);
          copies[k].CloneFrom(&masks[0]);
        }
      }
      args.Use(i, i + 2);
      i += 2;
    }
  }
  return KVR_AFFREG_PARSE_OK;
}

// Pass 5: the pre-alignment option.
int ParsePreAlignment(ArgList& args, kvrRegistrationStruct& reg) {
  // Identity is the default when the line has no -pre.
  reg.iPreType = 1;
  for (int i = 1; i < args.Count(); ++i) {
    if (args[i] != "-pre") continue;
    if (!args.ValuesFollow(i, 1, "a value (the pre-alignment type)")) return KVR_AFFREG_PARSE_FAILED;
    int type = 0;
    if (!ReadInt("-pre", args[i + 1], type)) return KVR_AFFREG_PARSE_FAILED;
    if (type < 0 || type > 3) {
      std::cerr << "error: unknown iPreType " << type
                << ": -pre takes 0 (a transformation file), 1 (identity), 2 (image centres) or 3 (intensity "
                   "centres)\n";
      return KVR_AFFREG_PARSE_FAILED;
    }
    reg.iPreType = type;
    int last = i + 1;
    // -pre 0 reads the transformation file now, into the record's transformation, and takes its
    // name as a further token.
    if (type == 0) {
      if (!args.NameFollows(i + 2, "-pre 0", "the name of a transformation file")) return KVR_AFFREG_PARSE_FAILED;
      const std::string file = args[i + 2];
      reg.strPreTransformFile = file;
      if (!kvr::ReadTransformFromFile(reg.pTransform, file)) {
        std::cerr << "error: read transform file " << file << " fail!\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      last = i + 2;
    }
    args.Use(i, last);
    i = last;
  }
  return KVR_AFFREG_PARSE_OK;
}

// Marks "-v" and its value, read by the entry before the parser runs.
void MarkVerbosity(ArgList& args) {
  // Marks -v and its value as used so that WarnUnusedArguments does not name them. A following
  // option is not taken as the value.
  for (int i = 1; i < args.Count(); ++i) {
    if (args[i] != "-v") continue;
    if (i + 1 < args.Count() && !kvr::is_option(args[i + 1])) {
      args.Use(i, i + 1);
      ++i;
    } else {
      args.Use(i, i);
    }
  }
}

// Any token that no pass used is warned of and ignored, not refused.
void WarnUnusedArguments(const ArgList& args) {
  for (int i = 1; i < args.Count(); ++i)
    if (!args.Used(i)) std::cerr << "warning: argument \"" << args[i] << "\" not recognised, ignored\n";
}

bool SameDimension(const kvrImageDataT<short>& a, const kvrImageDataT<short>& b) {
  return a.GetDimension() == b.GetDimension();
}

// The images must suit one registration before the transformation gets them.
int CheckImages(const kvrRegistrationStruct& reg) {
  if (reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) {
    // One line names whichever of the two is missing, with a comma when both are.
    std::cerr << "error: " << (reg.imageTest.IsEmpty() ? "no target image given (-target)" : "")
              << (reg.imageTest.IsEmpty() && reg.imageRef.IsEmpty() ? ", " : "")
              << (reg.imageRef.IsEmpty() ? "no source image given (-source)" : "") << "\n";
    return KVR_AFFREG_PARSE_STOP;
  }
  if (!SameDimension(reg.imageTest, reg.imageRef)) {
    kvr::ReportDimensionsDiffer(reg.imageTest, reg.imageRef);
    return KVR_AFFREG_PARSE_REFUSED;
  }
  // The target mask is checked against the target, and the source mask against the source. A mask
  // not given is skipped.
  for (const bool source : {false, true}) {
    const kvrImageDataT<short>& mask = source ? reg.imageRefMask : reg.imageTestMask;
    const kvrImageDataT<short>& image = source ? reg.imageRef : reg.imageTest;
    if (mask.IsEmpty() || SameDimension(mask, image)) continue;
    // Either file name may be empty, and the space after it is written only when it is not.
    const std::string& maskName = mask.GetImageInfo()->strFileName;
    const std::string& imageName = image.GetImageInfo()->strFileName;
    std::cerr << "error: the " << (source ? "source mask (-maskr) " : "target mask (-maskt) ") << maskName
              << (maskName.empty() ? "" : " ") << "is " << mask.GetDimension() << "-D and the "
              << (source ? "source" : "target") << " image " << imageName << (imageName.empty() ? "" : " ") << "is "
              << image.GetDimension() << "-D: an image and its mask must have one dimension"
              << kvr::ColourFramesClause(source ? "the source mask" : "the target mask", mask) << "\n";
    return KVR_AFFREG_PARSE_REFUSED;
  }
  const kvrStructMultiImage& mi = reg.stMultiImage;
  // Every image and mask of an extra pair is compared with the main target's dimension, not just
  // with its partner.
  for (int k = 0; k < mi.iNoOfOtherMetrics && k < kPairs; ++k) {
    const kvrImageDataT<short>* images[4] = {&mi.imageTestOther[k], &mi.imageRefOther[k], &mi.imageTestMaskOther[k],
                                             &mi.imageRefMaskOther[k]};
    for (const kvrImageDataT<short>* image : images) {
      if (!image->IsEmpty() && !SameDimension(*image, reg.imageTest)) {
        std::cerr << "error: the images and masks of extra pair " << (k + 1)
                  << " should have the dimension of the target image"
                  << kvr::ColourFramesClause("the image of extra pair " + std::to_string(k + 1), *image) << "\n";
        return KVR_AFFREG_PARSE_REFUSED;
      }
    }
  }
  return KVR_AFFREG_PARSE_OK;
}

// Hands the images to the transformation and applies the pre-alignment.
int PreAlign(kvrRegistrationStruct& reg) {
  // The images are handed to the transformation first, because the centre starts are computed from
  // them.
  kvrTransformBase* t = reg.pTransform;
  if (t == nullptr) {
    std::cerr << "error: no transformation to register\n";
    return KVR_AFFREG_PARSE_FAILED;
  }
  t->SetImage(&reg.imageTest, &reg.imageRef);
  switch (reg.iPreType) {
    case 1:
      t->SetTransformIdentity();
      if (glbVerboseOutput > 0) std::cout << "success: PRE - Transformation is IDENTITY \n";
      break;
    case 2:
    case 3:
      // Centre alignment is done through kvrTransformAffine, so another transformation type is
      // refused.
      if (!kvr::IsAffTransform(t)) {
        std::cerr << "error: -pre " << reg.iPreType << " needs an affine transformation\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      // The centres of a series would also shift its time axis, and the
      // transformation would be left 4-D, whose search steps cannot be
      // fitted to the image: refused rather than run on unfit steps.
      if (reg.imageTest.GetDimension() > 3) {
        std::cerr << "error: -pre " << reg.iPreType << " aligns the centres of 2-D and 3-D images only; these are "
                  << reg.imageTest.GetDimension() << "-D (use -pre 1, or -pre 0 with a transformation file)\n";
        return KVR_AFFREG_PARSE_FAILED;
      }
      // The type (2 image centres, 3 intensity centres) is passed through as it is.
      static_cast<kvrTransformAffine*>(t)->SetTransformAlignByCentre(reg.iPreType);
      if (glbVerboseOutput > 0)
        std::cout << (reg.iPreType == 2 ? "success: PRE - Transformation is to align image centres \n"
                                        : "success: PRE - Transformation is to align image gray centres\n");
      break;
    // The transformation was already read from the file in pass 5, so only the message remains.
    case 0:
      if (glbVerboseOutput > 0) std::cout << "success: PRE - Transformation is set from loaded file \n";
      break;
    default:
      std::cerr << "error: unknown iPreType " << reg.iPreType << "\n";
      return KVR_AFFREG_PARSE_FAILED;
  }
  return KVR_AFFREG_PARSE_OK;
}

// Registers metrics 0..n with their weights in the container.
int RegisterMetrics(kvrRegistrationStruct& reg) {
  kvrMetricContainer* container = reg.GetMetricContainer();
  if (container == nullptr) {
    std::cerr << "error: the registration record holds no metric container\n";
    return KVR_AFFREG_PARSE_FAILED;
  }
  kvrStructMetricContainer& mc = reg.stMetricContainer;
  // Ranges given in the files' units are turned into each image's pixel values before any metric
  // is given them.
  reg.PresetIntensityRangesInPixels();
  // Only a prototype for IsThisMetricType; it is never registered.
  const kvrMetricMIMatrix kind;
  for (int k = 0; k <= reg.stMultiImage.iNoOfOtherMetrics && k < kvr::REG_MAX_METRICS; ++k) {
    // A slot left empty, for the main pair or an extra pair with no -mimgmetric, gets an MI matrix
    // metric.
    if (mc.pMetrics[k] == nullptr) reg.ReplaceMetric(k, new kvrMetricMIMatrix());
    kvrMetricBase* metric = mc.pMetrics[k];
    // Each slot 0..n is registered, weight 0 included. The preset range is set only on weighted
    // metrics of the MI kind.
    container->SetMetricAndWeight(metric, mc.fMetricWeights[k], k);
    if (std::fabs(mc.fMetricWeights[k]) > 1e-20f && mc.iIntensityRangeMode == kvr::PRESET &&
        kind.IsThisMetricType(metric)) {
      static_cast<kvrMetricMIBase*>(metric)->SetComputeIntensityRange(kvr::PRESET, mc.sIntensityRangeTest,
                                                                       mc.sIntensityRangeRef);
    }
  }
  return KVR_AFFREG_PARSE_OK;
}

}  // namespace

// The line-wide checks come before any image is read. The five passes then run in order, and the
// first status that is not OK is returned.
int AffRegOptMetricArgumentReadin1(int argc, char** argv, kvrRegistrationStruct& reg) {
  ArgList args(argc, argv);
  // One start a line, said before any image is read.
  if (!kvr::RegLineGivesOneStart(args)) return KVR_AFFREG_PARSE_REFUSED;
  if (!kvr::RegLineGivesEachSettingOnce(args, false)) return KVR_AFFREG_PARSE_REFUSED;
  int result = ParseImagesAndLevels(args, reg);
  if (result == KVR_AFFREG_PARSE_OK) result = ParseLevelSettings(args, reg);
  if (result == KVR_AFFREG_PARSE_OK) result = ParseMetrics(args, reg);
  if (result == KVR_AFFREG_PARSE_OK) result = ParseOtherPairs(args, reg);
  if (result == KVR_AFFREG_PARSE_OK) result = ParsePreAlignment(args, reg);
  if (result != KVR_AFFREG_PARSE_OK) return result;

  // Marked before the unused-token warning so that -v and its value are not named.
  MarkVerbosity(args);
  WarnUnusedArguments(args);
  // Warns of per-level values given for levels beyond the number that -Reg set.
  args.WarnLevelValuesNotUsed(reg.iNoOfRegistrations);

  // How the two relate is decided on the images as read: a colour picture
  // or a profile beside an image it cannot be compared with is refused; a
  // mask beside a single slice is taken as the slice is, or refused.
  if (!kvr::RegDecidePairRelation(reg) || !kvr::RegTakeMasksOfSlices(reg)) return KVR_AFFREG_PARSE_REFUSED;
  kvr::RegTakeSingleSlicesAsPlanes(reg);
  // Run after the slices have been taken as planes, so dimensions are compared in the form the
  // registration will use.
  result = CheckImages(reg);
  // Two slices register between their planes; across planes far apart in
  // angle they are refused.
  if (result == KVR_AFFREG_PARSE_OK && !kvr::RegSlicePlanesMeet(reg)) result = KVR_AFFREG_PARSE_REFUSED;
  // Runs only on images that passed every check, with the main metric in view.
  if (result == KVR_AFFREG_PARSE_OK) kvr::RegImagesInLikeUnits(reg, reg.stMetricContainer.pMetrics[0]);
  if (result == KVR_AFFREG_PARSE_OK) result = PreAlign(reg);
  // Last, after the pre-alignment, once every pass has set the weights, the measures and the
  // preset range.
  if (result == KVR_AFFREG_PARSE_OK) result = RegisterMetrics(reg);
  return result;
}
