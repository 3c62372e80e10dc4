/*
 * Reads the registration command line in several passes, each walking the whole argument list and
 * keeping only its own options. RegArg takes the kind, images, masks, level count, smoothing and
 * intensity range, then makes the transformation. RegAffineArg takes the pre-alignment and the
 * finite-difference steps, RegOptimiseArg the per-level optimiser settings, and RegMetricArg
 * replaces or tunes the main metric and reads the volume constraints. Each pass marks what it
 * consumed with kvrArgList::Use, so the tokens no pass took can be reported afterwards. The metric
 * pointer changes hands only through ReplaceMainMetric, which deletes the old metric and, when a
 * phase metric leaves, clears the record's pointers to its filters.
 */
#include "kvrRegOptionParsers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "kvrArgList.h"
#include "kvrDetectResultROI.h"
#include "kvrFileUtils.h"
#include "kvrImageIO.h"
#include "kvrMetricCC.h"
#include "kvrMetricEnums.h"
#include "kvrMetricJE.h"
#include "kvrMetricMIConstraint.h"
#include "kvrMetricMIMultiImage.h"
#include "kvrMetricPhase.h"
#include "kvrMetricRMS.h"
#include "kvrMorphologyT.h"
#include "kvrOptimizerGradientConjugate.h"
#include "kvrOptimizerGradientLocalMatrix.h"
#include "kvrRegResultChecks.h"
#include "kvrRegSetup.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformLocalAffines.h"
#include "kvrUtil.h"

namespace {

// What follows the name of an image that could not be read when it is a
// picture file: the recipe that makes an image of it ("" for other names).
std::string PictureAdvice(const std::string& name) {
  // A non-empty text from AnalyzePairText is returned as it is, before the picture check.
  const std::string analyze = kvr::AnalyzePairText(name, "reg_option");
  if (!analyze.empty()) return analyze;
  if (!kvr::IsPictureFileName(name)) return "";
  return ": a picture file, which is not read; convert it to .nii.gz with the picture recipe of docs/kvralign.md "
         "(\"To convert a picture\"), which puts it in the slice's pixel order with its pixel size";
}

// Bounds every per-level array these parsers fill: "-Reg" above it is refused and level lists are
// read into arrays of this size.
const int kLevels = kvr::REG_MAX_LEVELS;

// What "-MI" takes, for the line that refuses it cut short.
const char* const kMIValues = "three values (the pdf type, the MI type and the number of histogram bins)";

// Value readers of the level lists: atof / atoi with saturation.
bool ReadReal(const std::string&, const std::string& token, float& out) {
  // Every value reader has the same signature, the option name first (unused here), so ReadList
  // can take any of them; each one returns true, so conversion alone never refuses a token.
  out = kvrArgList::ToFloat(token);
  return true;
}
bool ReadInteger(const std::string&, const std::string& token, int& out) {
  out = kvrArgList::ToInt(token);
  return true;
}
// A real number truncated to an int.
bool ReadTruncated(const std::string&, const std::string& token, int& out) {
  // The token is read as a real and then saturated, so "2.7" gives 2 and a value beyond the int
  // range clamps rather than overflowing.
  out = kvrArgList::SaturateToInt(kvrArgList::ToReal(token));
  return true;
}

// Reads the list of option i with `read` from level `count` on; returns the
// last index consumed.
template <class T, class Read>
int ReadList(kvrArgList& args, int i, T (&levels)[kLevels], int& count, Read read) {
  // `count` is both the first level to write and, on return, the count after this list. A counter
  // kept across occurrences (RegOptimiseArg) makes a repeated option go on at the next level,
  // while a counter reset to 0 (-smootht) starts again at level 0. Callers treat a negative return
  // as failure.
  return args.ReadLevelList(i, levels, count, read, kvrArgList::IGNORE_OVERFLOW);
}

// Notes the file among the record's inputs, which no result may replace.
// What the 16-bit store did with the image's values is said naming its
// `role` ("the target image").
bool ReadImage(kvrRegistrationStruct& record, const std::string& name, kvrImageDataT<short>& image,
               const std::string& role) {
  // The name is recorded before the read, so even an image that fails to open counts as an input
  // for the check that no result replaces an input. An image that opens but is empty also counts
  // as a failure.
  record.strInputImageFiles.push_back(name);
  return kvr::OpenImageSafe<short>(&image, name, role) && !image.IsEmpty();
}

// The codes ReadAffineKind sets. RegArg, when it makes the transformation, and RegNewOptimiser,
// when it picks the optimiser, both test this, so a new affine kind must be added here as well as
// in ReadAffineKind.
bool IsAffineKind(int kind) { return kind == 0 || kind == 1 || kind == 2 || kind == 5; }

void ReportUnrecognisedKind(int kind) { std::cerr << "error: unrecognized iTransType " << kind << "\n"; }

// The kind options shared by RegArg and RegAffineArg; true when `a` is one.
bool ReadAffineKind(const std::string& a, int& kind) {
  // The kind is overwritten only on a match, and RegArg reads left to right, so the last kind
  // option wins: "-aff -rig" ends rigid.
  if (a == "-rig")
    kind = 0;
  else if (a == "-scale")
    kind = 1;
  else if (a == "-aff")
    kind = 2;
  else if (a == "-skew")
    kind = 5;
  else
    return false;
  return true;
}

// Every "-Reg" followed by a token, wherever it stands, must give 0..20 levels.
bool CheckLevelCounts(const kvrArgList& args) {
  // Scans every token, even one that is the value of another option, before anything is parsed;
  // this is why RegArg reads "-Reg" without a range check. "-Reg 25" is refused here, while a
  // "-Reg" with nothing after it is skipped and left to ValuesFollow in RegArg.
  for (int i = 0; i < args.Count(); ++i) {
    if (args[i] != "-Reg" || !args.Follow(i, 1)) continue;
    const int n = kvrArgList::ToInt(args[i + 1]);
    if (n < 0 || n > kLevels) {
      std::cerr << "error: option -Reg " << args[i + 1] << ": the number of registration levels must lie in 0.."
                << kLevels << "\n";
      return false;
    }
  }
  return true;
}

// "-MIIB" at token i; returns the last index consumed, or -1 after an error.
int ReadIntensityRangeMode(const kvrArgList& args, int i, kvrStructMetricContainer& mc) {
  // The caller has already checked that one value follows. Modes below PRESET take that value
  // alone; PRESET takes two more numbers.
  const int mode = kvrArgList::ToInt(args[i + 1]);
  if (mode < kvr::NORMAL || mode > kvr::PRESET) {
    std::cerr << "error: option -MIIB " << args[i + 1]
              << ": the intensity range mode must be 1 (NORMAL), 2 (MASK), 3 (EXCLUDE2PERCENT), "
                 "4 (MASKEXCLUDE2PERCENT) or 5 (PRESET from to)\n";
    return -1;
  }
  if (mode != kvr::PRESET) {
    mc.iIntensityRangeMode = mode;
    return i + 1;
  }
  // Both bounds must be values rather than options, so "-MIIB 5 -o out" is refused here instead of
  // reading "-o" as a number.
  if (!args.Follow(i, 3) || !args.IsValue(i + 2) || !args.IsValue(i + 3)) {
    std::cerr << "error: option -MIIB 5 needs two numbers, the intensity range from and to\n";
    return -1;
  }
  // The range is in the files' units; each image's pixels follow from its
  // rescale when the metric gets it (PresetIntensityRangesInPixels).
  const float from = kvrArgList::ToFloat(args[i + 2]), to = kvrArgList::ToFloat(args[i + 3]);
  // Refuses NaN, infinities, bounds outside the 16-bit range and an empty or reversed range. For
  // example, "5 100 50" fails, and "5 -40.5 200.2" passes.
  if (!std::isfinite(from) || !std::isfinite(to) || from < SHRT_MIN || to > SHRT_MAX || to <= from) {
    std::cerr << "error: option -MIIB 5 " << args[i + 2] << " " << args[i + 3]
              << ": the range needs from < to within the 16-bit pixel values\n";
    return -1;
  }
  mc.iIntensityRangeMode = mode;
  mc.fIntensityRangePreset[0] = from;
  mc.fIntensityRangePreset[1] = to;
  // The short range rounds outward so it covers the float range, and target and source get the
  // same bounds: -40.5..200.2 becomes -41..201.
  mc.sIntensityRangeTest[0] = mc.sIntensityRangeRef[0] = static_cast<short>(std::floor(from));
  mc.sIntensityRangeTest[1] = mc.sIntensityRangeRef[1] = static_cast<short>(std::ceil(to));
  // Returns the index of the "to" token, the last one consumed.
  return i + 3;
}

// ---- metric replacement -------------------------------------------------------

// Deletes the main metric and puts `replacement` in its place. A phase metric
// leaves the phase registration: its filters die with it.
void ReplaceMainMetric(kvrRegistrationStruct& record, kvrMetricBase*& metric, kvrMetricBase* replacement) {
  // The record's phase filter pointers were taken from this metric in ReadPhase. They must be
  // cleared before the metric is deleted below, or the record would keep pointers into a freed
  // object.
  if (metric != nullptr && dynamic_cast<kvrMetricPhase*>(metric) != nullptr) {
    record.stPhaseReg.bPhase = false;
    record.stPhaseReg.pProcPhaseTest = nullptr;
    record.stPhaseReg.pProcPhaseRef = nullptr;
  }
  // Replacing a metric with itself keeps it instead of deleting it and then storing a freed
  // pointer.
  if (metric != replacement) delete metric;
  metric = replacement;
}

// A new metric carrying the main metric's base settings.
template <class M>
M* NewWithBaseSettings(kvrMetricBase* old) {
  // The qualified call copies only the kvrMetricBase part, so settings of the old metric's own
  // class are not carried over. The old metric is not deleted here; the caller hands the new one
  // to ReplaceMainMetric, which does that.
  M* fresh = new M();
  kvrMetricBase* target = fresh;
  if (old != nullptr) old->kvrMetricBase::CloneTo(target);
  return fresh;
}

// Makes the main metric a kvrMetricMIConstraint (kept when it is one already),
// carrying over the mutual-information settings of a mutual-information
// metric, otherwise the base settings.
kvrMetricMIConstraint* MakeMIConstraint(kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  // An existing constraint metric is returned unchanged, so its settings, volume constraints
  // included, survive a later "-nmi" or "-mmi".
  if (auto* same = dynamic_cast<kvrMetricMIConstraint*>(metric)) return same;
  kvrMetricMIConstraint* fresh = new kvrMetricMIConstraint();
  kvrMetricBase* target = fresh;
  // An MI-based metric other than the constraint one carries its mutual-information part
  // (histogram, MI type); any other metric carries its base settings only.
  if (auto* mi = dynamic_cast<kvrMetricMIBase*>(metric))
    mi->kvrMetricMIBase::CloneTo(target);
  else if (metric != nullptr)
    metric->kvrMetricBase::CloneTo(target);
  ReplaceMainMetric(record, metric, fresh);
  return fresh;
}

// The mutual information the metric options set: the multi-image measure of
// "-mimg" keeps its extra pairs (it is a kvrMetricMIBase, whose histogram and
// MI type these options set); any other metric becomes a
// kvrMetricMIConstraint as MakeMIConstraint makes it.
kvrMetricMIBase* MutualInformationOf(kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  // Keeping the multi-image metric is what lets "-MI" or "-nmi" after "-mimg" tune it instead of
  // dropping its extra pairs.
  if (auto* multi = dynamic_cast<kvrMetricMIMultiImage*>(metric)) return multi;
  return MakeMIConstraint(record, metric);
}

// The metric options that would replace the multi-image measure of "-mimg"
// (and drop its extra pairs), or that it has no use for: the mixture weights
// of -mmi belong to the single-pair mutual information. Null for the options
// that do apply to it.
const char* OptionBesideExtraPairs(const std::string& a) {
  // RegMetricArg checks every token against this list and refuses the line as soon as one of these
  // and "-mimg" have both been seen, whichever came first.
  static const char* const kRefused[] = {"-mmi", "-phase", "-je", "-JE", "-cc", "-ssd", "-rms"};
  for (const char* option : kRefused)
    if (a == option) return option;
  return nullptr;
}

// "-MI pdf type bins" on the main metric; false after an error line.
bool SetHistogramSettings(kvrMetricMIBase* mi, const std::string& pdfToken, const std::string& typeToken,
                          const std::string& binsToken) {
  // Both codes are read with ToInt; the bin count is not checked here but by
  // SetNumberOfHistogramBins, whose result is returned. The pdf and MI types are therefore already
  // set when a bin count is refused.
  const int pdf = kvrArgList::ToInt(pdfToken), type = kvrArgList::ToInt(typeToken);
  if (pdf != kvr::PDFType_ParzenWindow_BSpline && pdf != kvr::PDFType_Histogram &&
      pdf != kvr::PDFType_ParzenWindow_BSplineReference) {
    std::cerr << "error: option -MI: the pdf type " << pdfToken
              << " is not 1 (B-spline Parzen window), 2 (histogram) or 3 (B-spline Parzen window on the source's "
                 "intensities, plain bins on the target's)\n";
    return false;
  }
  // The metric's value knows mutual information and its normalised form only.
  if (type != kvr::MIType_MutualInformation && type != kvr::MIType_NormalizedMutualInformation) {
    std::cerr << "error: option -MI: the MI type " << typeToken << " is neither 1 (MI) nor 2 (normalised MI)\n";
    return false;
  }
  mi->SetPDFType(static_cast<kvr::TypeHistogramCompute>(pdf));
  mi->SetMIType(static_cast<kvr::TypeMutualInformation>(type));
  return mi->SetNumberOfHistogramBins(kvrArgList::ToInt(binsToken));
}

// The "-mmi" weights of levels from..to-1. A weight in [-1, 0) switches the
// mutual information to its spatially encoded form, whose value only the
// region operations compute: a registration would see 0 everywhere. False
// after an error line for such a weight.
bool CheckMixtureWeights(const float (&levels)[kLevels], int from, int to) {
  // Only the levels this occurrence wrote (from..to-1, capped at kLevels) are checked. For
  // example, -0.5 is refused, while -1.5, 0 and 0.3 pass.
  for (int l = from; l < to && l < kLevels; ++l) {
    if (!(levels[l] >= -1.0f && levels[l] < 0.0f)) continue;
    std::cerr << "error: option -mmi " << levels[l]
              << ": a weight in [-1, 0) selects the spatially encoded mutual information, which a registration "
                 "cannot evaluate (its similarity is 0 everywhere); -mmi takes weights below -1 or of 0 and above\n";
    return false;
  }
  return true;
}

// "-mimg n t1..tn s1..sn [w1..wn]" at token i (one token follows). Returns
// the index of the last token of the list (the last image, or the last
// weight given), or -1 after an error line.
int ReadMultiImage(const kvrArgList& args, int i, kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  // The new metric takes the main metric's place before n is checked. It receives all settings of
  // an earlier multi-image metric, or the mutual-information part of a constraint metric; the
  // settings of any other metric are not carried over.
  kvrMetricMIMultiImage* fresh = new kvrMetricMIMultiImage();
  kvrMetricBase* target = fresh;
  if (auto* multi = dynamic_cast<kvrMetricMIMultiImage*>(metric))
    multi->CloneTo(target);
  else if (auto* constraint = dynamic_cast<kvrMetricMIConstraint*>(metric))
    constraint->kvrMetricMIBase::CloneTo(target);
  ReplaceMainMetric(record, metric, fresh);

  kvrStructMultiImage& mi = record.stMultiImage;
  // The count bounds the indices into the record's fixed arrays of extra images and weights.
  const int n = kvrArgList::ToInt(args[i + 1]);
  if (n < 1 || n > kvr::REG_MAX_OTHER_PAIRS) {
    std::cerr << "error: option -mimg " << args[i + 1] << ": the number of extra image pairs must lie in 1.."
              << kvr::REG_MAX_OTHER_PAIRS << "\n";
    return -1;
  }
  const int first = i + 2;  // the n targets, then the n sources
  // After the count come 2n tokens, which must all be present before any is looked at.
  if (!args.Follow(i + 1, 2 * n)) {
    std::cerr << "error: option -mimg " << n << " needs " << n << " target and " << n << " source images\n";
    return -1;
  }
  // Every name is checked before any image is read, so a misplaced option is reported without
  // reading files.
  for (int j = 0; j < 2 * n; ++j)
    if (!args.NameFollows(first + j, "-mimg " + args[i + 1], "image names")) return -1;
  // For "-mimg 2 t1 t2 s1 s2": first points at t1; j = 0, 1 fill imageTestOther[0..1] ("the target
  // image of extra pair 1/2"), and j = 2, 3 fill imageRefOther[0..1].
  mi.iNoOfOtherMetrics = n;
  for (int j = 0; j < 2 * n; ++j) {
    kvrImageDataT<short>& image = j < n ? mi.imageTestOther[j] : mi.imageRefOther[j - n];
    const std::string role = std::string(j < n ? "the target image" : "the source image") + " of extra pair " +
                             std::to_string(j < n ? j + 1 : j - n + 1);
    if (!ReadImage(record, args[first + j], image, role)) {
      std::cerr << "error: option -mimg: cannot read image " << args[first + j] << "\n";
      return -1;
    }
    // Single slices however stored (2-D, N x M x 1, on their side) are taken
    // beside the target's slice after the images are read, as masks are,
    // and their dimensions checked then.
    const auto slice = [](const kvrImageDataT<short>& i) {
      return kvrSliceGeometry::IsSingleSlice(kvrSliceGeometry::LaidFlat(*i.GetImageInfo()));
    };
    // The dimension check runs only when the target is already in the record. An image and a
    // target that are both single slices pass even if their stored dimensions differ.
    if (!record.imageTest.IsEmpty() && image.GetDimension() != record.imageTest.GetDimension() &&
        !(slice(image) && slice(record.imageTest))) {
      std::cerr << "error: option -mimg: image " << args[first + j] << " should have the dimension of the target image"
                << kvr::ColourFramesClause(role, image) << "\n";
      return -1;
    }
  }
  // Gives the extra images the same multi-slice rearrangement RegArg applies to the main images,
  // under the same condition.
  if (record.bMultiSlice && !record.bMultiSliceFFD && !record.imageTest.IsEmpty()) {
    if (!record.ChangeTestImagesNOR_RefImage_Trans(true, "mimgtest") ||
        !record.ChangeTestImagesNOR_RefImage_Trans(true, "mimgref"))
      return -1;
  }
  // `last` starts at the last source name. Up to n numeric tokens that follow are read as weights,
  // one per pair, stopping at the first non-number. With n = 2 and "... s2 0.5 -o out", only pair
  // 1 gets a weight and `last` ends on "0.5".
  int last = first + 2 * n - 1;
  for (int k = 0; k < n && args.Follow(last, 1) && kvr::is_digital(args[last + 1]); ++k) {
    mi.fOtherMetricWeights[k] = kvrArgList::ToFloat(args[last + 1]);
    if (!kvr::CheckExtraPairWeight(k + 1, args[last + 1], mi.fOtherMetricWeights[k])) return -1;
    ++last;
  }
  // The images and weights go to the metric only after all of them are read and checked.
  fresh->SetOtherImage3D(n, mi.imageTestOther, mi.imageRefOther);
  fresh->SetWeightOtherImage3D(n, mi.fOtherMetricWeights);
  if (glbVerboseOutput > 0)
    std::cout << "success: set metric for multiple input images (" << n << ") rigid registration\n";
  return last;
}

// "-phase" at token i (one token follows); returns the last index consumed,
// the mask flag included.
int ReadPhase(const kvrArgList& args, int i, kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  // ReplaceMainMetric clears the filter pointers of any earlier phase metric before the new
  // metric's filters are stored below.
  kvrMetricPhase* phase = new kvrMetricPhase();
  ReplaceMainMetric(record, metric, phase);
  kvrStructPhaseReg& pr = record.stPhaseReg;
  pr.bPhase = true;
  // From here `i` always holds the last index consumed, first the scale.
  ++i;
  phase->SetPhaseScale(kvrArgList::ToFloat(args[i]));
  pr.pProcPhaseTest = phase->GetProcPhaseTest();
  pr.pProcPhaseRef = phase->GetProcPhaseRef();
  if (glbVerboseOutput > 0) std::cout << "success: registration using feature intensity with scale " << args[i] << "\n";
  // The three similarity weights are taken only when all three are numbers; otherwise none is
  // taken and the record's weights stay as they were.
  if (args.Follow(i, 3) && kvr::is_digital(args[i + 1]) && kvr::is_digital(args[i + 2]) &&
      kvr::is_digital(args[i + 3])) {
    for (int k = 0; k < 3; ++k) pr.fPhaseSimilarityWeighting[k] = kvrArgList::ToFloat(args[i + 1 + k]);
    phase->SetSimilarityWeighting(pr.fPhaseSimilarityWeighting[0], pr.fPhaseSimilarityWeighting[1],
                                  pr.fPhaseSimilarityWeighting[2]);
    i += 3;
  }
  // Only a following non-option token beginning with 'm' turns on the echo mask. For "-phase 2 0.3
  // 0.3 0.4 mask", `i` ends on "mask".
  const bool mask = args.Follow(i, 1) && !kvr::is_option(args[i + 1]) && !args[i + 1].empty() && args[i + 1][0] == 'm';
  phase->SetIsEchoDataUsingMask(mask);
  // The mask flag is taken too (no option begins with 'm').
  return mask ? i + 1 : i;
}

// "-vpref" / "-vptest" w file sd at token i (three follow); false after an
// error line.
bool ReadVolumeConstraint(const kvrArgList& args, int i, kvrRegistrationStruct& record, kvrMetricBase* metric) {
  const bool ref = args[i] == "-vpref";
  auto* constraint = dynamic_cast<kvrMetricMIConstraint*>(metric);
  // With another main metric this is only a warning. RegMetricArg has already checked the three
  // values and still marks them used, so they are not reported as unrecognised.
  if (constraint == nullptr) {
    std::cerr << "warning: option " << args[i]
              << " applies only to the mutual information with volume constraints; ignored\n";
    return true;
  }
  if (!args.NameFollows(i + 2, args[i], "the name of a volume image")) return false;
  const float w = kvrArgList::ToFloat(args[i + 1]);
  const float sd = kvrArgList::ToFloat(args[i + 3]);
  kvrImageDataT<short>& mask = ref ? record.imageMaskForRefVolume : record.imageMaskForTestVolume;
  if (!ReadImage(record, args[i + 2], mask, ref ? "the source volume image" : "the target volume image")) {
    std::cerr << "error: option " << args[i] << ": cannot read volume image " << args[i + 2] << "\n";
    return false;
  }
  {
    // The volume is where the file holds 1 to 32000 (values of 0.5 and more
    // round to 1), in the pixels of the image's rescale.
    const kvrImageInfo* info = mask.GetImageInfo();
    // ValueToPixel maps the file values 0.5 and 32000 into stored pixels. `low` is clamped to the
    // short range and `high` is kept at or above `low`, so the threshold interval never inverts.
    // With an identity rescale, pixels 1..32000 become 1 and all others 0.
    const double low = std::max(-32768.0, std::min(32767.0, std::ceil(info->ValueToPixel(0.5))));
    const double high = std::max(low, std::min(32767.0, std::floor(info->ValueToPixel(32000))));
    kvrMorphologyT<short>::Threshold3d(&mask, static_cast<short>(low), static_cast<short>(high), short(1), short(0));
    // After thresholding the pixels are already 0 or 1, so the rescale is replaced by a default
    // one; otherwise later readers would map those pixels through the file's rescale again.
    kvrImageInfo identity;
    mask.CopyIntensityRescaleInfoFrom(&identity);
  }
  // The weight and standard deviation go both to the record and to the metric, so the two hold the
  // same values.
  if (ref) {
    constraint->SetWeightingVolumeFromRef(w);
    record.fWeightingVolumeFromRef = w;
    constraint->SetMaskImageForRefVolume(&mask);
    mask.CloneTo(record.pImageMaskForRefVolumeCopy);
    record.fStandardDeviationRef = sd;
    constraint->SetStandardDeviationRef(sd);
  } else {
    constraint->SetWeightingVolumeFromTest(w);
    record.fWeightingVolumeFromTest = w;
    constraint->SetMaskImageForTestVolume(&mask);
    record.fStandardDeviationTest = sd;
    constraint->SetStandardDeviationTest(sd);
  }
  if (glbVerboseOutput > 0)
    std::cout << "success: set volume preserve impressibility weighting " << w << " and "
              << (ref ? "reference" : "test") << " volume image\n";
  return true;
}

}  // namespace

namespace kvr {

// The marks made by Use live in this local list and end with it; the kvrArgList overload keeps
// them for the caller.
bool RegArg(int argc, char** argv, kvrRegistrationStruct& record, int& dimension) {
  kvrArgList args(argc, argv);
  return RegArg(args, record, dimension);
}

bool RegArg(kvrArgList& args, kvrRegistrationStruct& record, int& dimension) {
  // The level counts of the whole line are checked before any option is read.
  if (!CheckLevelCounts(args)) return false;
  // Index 0 is the program name. Tokens this pass does not know are skipped without a mark; a
  // known option is marked together with every value it read, from `first` to the final `i`.
  for (int i = 1; i < args.Count(); ++i) {
    const int first = i;
    const std::string a = args[i];
    // ReadAffineKind has already stored the kind, so only the mark remains to be made.
    if (ReadAffineKind(a, record.iTransType)) {
    } else if (a == "-localaffines" || a == "-localaffine") {
      // Both spellings give kind 10. Mode -1 here and mode 1 for "-localmatrix" are what
      // RegNewOptimiser uses to choose between the local-affines and local-matrix optimisers.
      record.iTransType = 10;
      record.iLocalTransformMode = -1;
    } else if (a == "-localmatrix") {
      record.iTransType = 10;
      record.iLocalTransformMode = 1;
    } else if (a == "-ffd") {
      record.iTransType = 3;
    } else if (a == "-computeinverse") {
      // The flag is recorded, but the warning line states that no inverse is written.
      record.bComputeInverse = true;
      std::cerr << "warning: -computeinverse: no inverse transformation is written\n";
    } else if (a == "-dim") {
      // CheckDimension compares the text itself, so "3" passes but "3.0" or "03" is refused.
      if (!args.ValuesFollow(i, 1, "a value (the dimension)") || !CheckDimension(args[i + 1])) return false;
      dimension = kvrArgList::ToInt(args[++i]);
    } else if (a == "-multislice") {
      record.bMultiSlice = true;
      if (glbVerboseOutput > 0) std::cout << "success: treat images as multislice data\n";
    } else if (a == "-ffdmultislice" || a == "-multisliceffd") {
      record.bMultiSliceFFD = true;
      if (glbVerboseOutput > 0) std::cout << "success: treat images as multislice data\n";
    } else if (a == "-test" || a == "-target") {
      if (!args.NameFollows(i + 1, a, "an image name")) return false;
      if (!ReadImage(record, args[++i], record.imageTest, "the target image")) {
        std::cerr << "error: open target image " << args[i] << PictureAdvice(args[i]) << "\n";
        return false;
      }
      record.imageTest.CloneTo(record.pImageTestCopy);
      // The target sets the record's dimension only when none is set yet.
      if (record.iDimension < 1) record.iDimension = record.imageTest.GetDimension();
    } else if (a == "-ref" || a == "-source") {
      if (!args.NameFollows(i + 1, a, "an image name")) return false;
      if (!ReadImage(record, args[++i], record.imageRef, "the source image")) {
        std::cerr << "error: open source image " << args[i] << PictureAdvice(args[i]) << "\n";
        return false;
      }
      // The source is kept twice: an untouched copy and a working copy.
      record.imageRef.CloneTo(record.pImageRefCopy);
      record.imageRef.CloneTo(record.pImageRefWork);
    } else if (a == "-o") {
      // An option in the name's place (or none) would name the results.
      if (!args.NameFollows(i + 1, a, "the save name of the results")) return false;
      record.strSaveName = args[++i];
    } else if (a == "-savelocalaffines") {
      record.stLocalAffineReg.bSaveLocalAffines = true;
    } else if (a == "-notsaveimage") {
      record.bSaveImage = false;
    } else if (a == "-maskt") {
      if (!args.NameFollows(i + 1, a, "an image name")) return false;
      if (!ReadImage(record, args[++i], record.imageTestMask, "the target mask")) {
        std::cerr << "error: open target mask image " << args[i] << PictureAdvice(args[i]) << "\n";
        return false;
      }
      kvr::HoldSignInPixels(record.imageTestMask);  // inside where the value is above 0
      record.imageTestMask.CloneTo(record.pImageTestMaskCopy);
    } else if (a == "-maskr") {
      if (!args.NameFollows(i + 1, a, "an image name")) return false;
      if (!ReadImage(record, args[++i], record.imageRefMask, "the source mask")) {
        std::cerr << "error: open source mask image " << args[i] << PictureAdvice(args[i]) << "\n";
        return false;
      }
      kvr::HoldSignInPixels(record.imageRefMask);  // inside where the value is above 0
      record.imageRefMask.CloneTo(record.pImageRefMaskCopy);
    } else if (a == "-masktdi") {
      if (!args.ValuesFollow(i, 1, "a value (the dilation in mm)")) return false;
      record.fMaskTestDilate = kvrArgList::ToFloat(args[++i]);
      if (!CheckMaskDilation(a, record.fMaskTestDilate)) return false;
    } else if (a == "-maskrdi") {
      if (!args.ValuesFollow(i, 1, "a value (the dilation in mm)")) return false;
      record.fMaskRefDilate = kvrArgList::ToFloat(args[++i]);
      if (!CheckMaskDilation(a, record.fMaskRefDilate)) return false;
    } else if (a == "-roi" || a == "-ROI") {
      if (!args.ValuesFollow(i, 3, "three values (a target pixel's x, y and z)")) return false;
      // "-roi" fills the start corner and "-ROI" the end corner, each as three target pixel
      // indices.
      int* roi = a == "-roi" ? record.iRoiFrom : record.iRoiTo;
      for (int k = 0; k < 3; ++k) roi[k] = kvrArgList::ToInt(args[++i]);
    } else if (a == "-diffeom") {
      if (!args.ValuesFollow(i, 1, "a value (1 or 0)")) return false;
      // Any value other than 0 or 1 leaves the flag as it was, though the token is still consumed.
      const int n = kvrArgList::ToInt(args[++i]);
      if (n == 1) record.bDiffeomorphic = true;
      if (n == 0) record.bDiffeomorphic = false;
    } else if (a == "-regridding") {
      if (!args.ValuesFollow(i, 3, "three values (the spacings along x, y and z)")) return false;
      for (int k = 0; k < 3; ++k) record.fRegriddingSampling[k] = kvrArgList::ToFloat(args[++i]);
    } else if (a == "-Reg") {
      if (!args.ValuesFollow(i, 1, "a value (the number of registration levels)")) return false;
      record.iNoOfRegistrations = kvrArgList::ToInt(args[++i]);  // 0..20, checked above
    } else if (a == "-smootht" || a == "-smoothr") {
      float(&levels)[kLevels] = a == "-smootht" ? record.fSmoothTest : record.fSmoothRef;
      // Reset for each occurrence, so a second "-smootht" overwrites from level 0 instead of
      // appending.
      int count = 0;  // every occurrence starts again at level 0
      i = ReadList(args, i, levels, count, ReadReal);
      if (i < 0) return false;
      // The levels past `count` are completed from the levels given by FillLevelsForward.
      kvrRegistrationStruct::FillLevelsForward(levels, count);
    } else if (a == "-MIIB") {
      if (!args.ValuesFollow(i, 1, "a value (the intensity range mode)")) return false;
      i = ReadIntensityRangeMode(args, i, record.stMetricContainer);
      if (i < 0) return false;
    } else {
      continue;
    }
    // Marks the option and every value it consumed.
    args.Use(first, i);
  }

  // In the mm of the pixels the mask is taken on (a picture mask of a slice:
  // the slice's).
  kvr::DilateRegistrationMask(record.imageTestMask, record.fMaskTestDilate, "test",
                              kvr::MaskPixelSpacingMm(record.imageTest, record.imageTestMask));

  // The transformation is made after the loop, so it follows the last kind option. For an unknown
  // kind the record's transformation is left untouched and false is returned.
  kvrTransformBase* transform = nullptr;
  if (IsAffineKind(record.iTransType)) {
    transform = new kvrTransformAffine();
  } else if (record.iTransType == 3) {
    transform = new kvrTransformFFD();
    if (glbVerboseOutput > 0) std::cout << "success: free form deformation registration\n";
  } else if (record.iTransType == 10) {
    transform = new kvrTransformLocalAffines();
    if (glbVerboseOutput > 0) std::cout << "success: locally affine registration \n";
  } else {
    ReportUnrecognisedKind(record.iTransType);
    return false;
  }
  // Any transformation from an earlier call is deleted before it is replaced.
  delete record.pTransform;
  record.pTransform = transform;

  // The rearrangements run in the order image info, then target, then source, and only when the
  // target was read and "-ffdmultislice" was not given.
  if (record.bMultiSlice && !record.bMultiSliceFFD && !record.imageTest.IsEmpty()) {
    for (const char* item : {"imageinfo", "test", "ref"})
      if (!record.ChangeTestImagesNOR_RefImage_Trans(true, item)) return false;
  }
  // A line without "-target" fails here, after everything else has been read.
  return RegArgSetRoiForDim2Reg(record, dimension);
}

bool RegArgSetRoiForDim2Reg(kvrRegistrationStruct& record, int& /*dimension*/) {
  // The dimension is not used; the only condition checked is that a target image was read.
  if (!record.imageTest.IsEmpty()) return true;
  std::cerr << "error: please set -target ";
  return false;
}

bool RegNewOptimiser(kvrRegistrationStruct& record, kvrOptimizerGradient*& optimiser) {
  // Any earlier optimiser is deleted first, so repeated calls do not pile up objects, and the
  // pointer is null on failure.
  delete optimiser;
  optimiser = nullptr;
  const int kind = record.iTransType;
  // The optimiser follows the kind: conjugate gradient for the affine kinds, plain gradient for
  // kind 3, and for kind 10 the local-matrix or local-affines optimiser depending on the local
  // mode.
  if (IsAffineKind(kind))
    optimiser = new kvrOptimizerGradientConjugate();
  else if (kind == 3)
    optimiser = new kvrOptimizerGradient();
  else if (kind == 10 && record.iLocalTransformMode == 1)
    optimiser = new kvrOptimizerGradientLocalMatrix();
  else if (kind == 10)
    optimiser = new kvrOptimizerGradientLocalAffines();
  else {
    ReportUnrecognisedKind(kind);
    return false;
  }
  return true;
}

bool RegOptimiseArg(int argc, char** argv, kvrRegistrationStruct& record) {
  kvrArgList args(argc, argv);
  return RegOptimiseArg(args, record);
}

bool RegOptimiseArg(kvrArgList& args, kvrRegistrationStruct& record) {
  // The counters persist across occurrences, so "-length 1 2 -length 3" fills levels 0, 1 and 2.
  int cSampling = 0, cLength = 0, cLine = 0, cRegular = 0, cSteps = 0;
  bool samplingIgnored = false;
  for (int i = 1; i < args.Count(); ++i) {
    const int first = i;
    const std::string a = args[i];
    if (a == "-sub") {
      // Three spacings are required; a fourth numeric value is taken when present, so "-sub 2 2 1
      // 4" gives n = 4.
      if (!args.ValuesFollow(i, 3, "three values (the sampling spacings along x, y and z)")) return false;
      float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      int n = 3;
      for (int k = 0; k < 3; ++k) v[k] = kvrArgList::ToFloat(args[i + 1 + k]);
      if (args.Follow(i, 4) && args.IsValue(i + 4) && kvr::is_digital(args[i + 4])) {
        v[3] = kvrArgList::ToFloat(args[i + 4]);
        n = 4;
      }
      if (!kvr::CheckSubSamplingValues(v, n)) return false;
      // Beyond kLevels occurrences, the values are still consumed but not stored, and a single
      // warning follows the loop.
      if (cSampling < kLevels) {
        args.NoteLevelValue(a, cSampling, i + 1, i + n);
        record.SetLevelSampling(cSampling++, v, n);
      } else {
        samplingIgnored = true;
      }
      // Moves `i` to the last value read, so the mark covers all of them.
      i += n;
    } else if (a == "-length") {
      const int from = cLength;
      i = ReadList(args, i, record.fStepLength, cLength, ReadReal);
      // Only the levels this occurrence wrote are checked.
      if (i < 0 || !CheckStepLengths(record.fStepLength, from, cLength)) return false;
    } else if (a == "-linesearch" || a == "-line" || a == "-linearsearch") {
      // Line-search counts are read as reals and truncated, so "3.9" gives 3.
      i = ReadList(args, i, record.iLineSearch, cLine, ReadTruncated);
      if (i < 0) return false;
    } else if (a == "-regular") {
      i = ReadList(args, i, record.fRegularRate, cRegular, ReadReal);
      if (i < 0) return false;
    } else if (a == "-steps") {
      const int from = cSteps;
      i = ReadList(args, i, record.iSteps, cSteps, ReadInteger);
      if (i < 0 || !CheckIterationCounts(record.iSteps, from, cSteps)) return false;
    } else {
      continue;
    }
    args.Use(first, i);
  }
  if (samplingIgnored)
    std::cerr << "warning: option -sub given more than " << kLevels << " times; the later ones are ignored\n";
  // The per-level settings that were given fewer times than the levels are completed from the
  // counts reached.
  record.FillLevelSettingsForward(cSampling, cLength, cLine, cRegular, cSteps);
  return true;
}

// Counts the starts on the line: "-pre" with a factor form (r..., s, t) only adjusts the start and
// is skipped; "cbplus4" names up to two files, "0" names one transformation file, and any other
// value stands alone. With two or more starts the line is refused, for example "-pre 0 a.txt and
// -pre 1".
bool RegLineGivesOneStart(const kvrArgList& args) {
  std::vector<std::string> starts;
  std::string file, fileName, other;
  // A trailing "-pre" with nothing after it is not counted here.
  for (int i = 1; i + 1 < args.Count(); ++i) {
    if (args[i] != "-pre") continue;
    const std::string A = args[i + 1];
    // A rotation, scaling or translation added to the start.
    if ((!A.empty() && A[0] == 'r') || A == "s" || A == "t") continue;
    std::string start = "-pre " + A;
    int files = 0;
    if (A == "cbplus4")
      files = 2;
    else if (kvr::is_digital(A) && kvrArgList::ToInt(A) == 0)
      files = 1;
    std::string named;
    // File names are taken only while the tokens are not options, so a missing name does not
    // swallow the next option.
    for (int k = 0; k < files && args.Follow(i + 1, k + 1) && !kvr::is_option(args[i + 2 + k]); ++k) {
      start += " " + args[i + 2 + k];
      named = args[i + 2 + k];
    }
    // The first file start and the first start of another kind are kept for the hint, which
    // suggests giving the file start in place of the other one; "cbplus4" counts as another kind.
    if (files == 1 && file.empty() && !named.empty()) {
      file = start;
      fileName = named;
    }
    if (files != 1 && other.empty()) other = start;
    starts.push_back(start);
  }
  if (starts.size() < 2) return true;
  std::string named;
  for (std::size_t k = 0; k < starts.size(); ++k)
    named += (k == 0 ? "" : (k + 1 == starts.size() ? " and " : ", ")) + starts[k];
  std::cerr << "error: the line gives " << starts.size() << " starts, " << named
            << ", but a run begins from one; give one -pre";
  if (!file.empty() && !other.empty())
    std::cerr << " (to refine the result in " << fileName << " with this line, give " << file
              << " in place of its " << other << ")";
  std::cerr << "\n";
  return false;
}

bool CheckStepLengths(const float* levels, int from, int to) {
  // `from` is clamped to 0. Zero and negative lengths are refused, and so is NaN, since no
  // comparison with NaN is true.
  for (int l = std::max(from, 0); l < to && l < kLevels; ++l) {
    if (levels[l] > 0.0f) continue;
    std::cerr << "error: option -length: step lengths must be positive, got " << levels[l] << "\n";
    return false;
  }
  return true;
}

bool CheckIterationCounts(const int* levels, int from, int to) {
  for (int l = std::max(from, 0); l < to && l < kLevels; ++l) {
    // Only exactly 0 is refused; negative counts pass, in line with the "-n" form the message
    // describes.
    if (levels[l] != 0) continue;
    std::cerr << "error: option -steps: level " << l + 1
              << " is given 0 iterations, which search nothing and pass the level's start on as its result; give "
                 "1 or more (-n runs n without the stop after 6 iterations without gain), or -Reg 0 to write the "
                 "start alone\n";
    return false;
  }
  return true;
}

bool CheckDimension(const std::string& token) {
  if (token == "2" || token == "3") return true;
  std::cerr << "error: option -dim " << token
            << ": the dimension is 2 (the motion kept in the plane of the images) or 3\n";
  return false;
}

bool CheckMaskDilation(const std::string& option, float millimetres) {
  // Zero is accepted; for example, "-masktdi -1" is refused.
  if (!(millimetres < 0.0f)) return true;
  std::cerr << "error: option " << option << " " << millimetres
            << ": a mask is dilated by 0 mm or more; a negative value does not erode it\n";
  return false;
}

bool CheckExtraPairWeight(int pair, const std::string& token, float weight) {
  // A weight of 0 passes and leaves that pair out of the similarity.
  if (weight >= 0.0f) return true;
  std::cerr << "error: option -mimg: the weight " << token << " of extra pair " << pair
            << " is negative: a weight scales that pair's similarity beside the main pair's 1, and a negative one "
               "would drive the pair apart (0 leaves it out)\n";
  return false;
}

// For each setting, the first occurrence that has values is kept; a later occurrence with
// different values refuses the line, while an identical repeat is allowed. The values compared are
// up to `values` value tokens after the option, stopping at the first option. Entries marked
// genericOnly are checked only when `generic` is set.
bool RegLineGivesEachSettingOnce(const kvrArgList& args, bool generic) {
  struct Setting {
    const char* names[2];
    int values;         // at most; fewer where an option comes first
    bool genericOnly;   // read by reg_option alone (kvralign takes it with no effect)
  };
  static const Setting kSettings[] = {
      {{"-target", "-test"}, 1, false}, {{"-source", "-ref"}, 1, false}, {{"-o", nullptr}, 1, false},
      {{"-maskt", nullptr}, 1, false},  {{"-maskr", nullptr}, 1, false}, {{"-masktdi", nullptr}, 1, false},
      {{"-MIIB", nullptr}, 3, false},   {{"-mimg", nullptr}, 1 + 2 * 9 + 9, false},
      {{"-maskrdi", nullptr}, 1, true}, {{"-roi", nullptr}, 3, true},    {{"-ROI", nullptr}, 3, true},
      {{"-dim", nullptr}, 1, true},
  };
  for (const Setting& setting : kSettings) {
    if (setting.genericOnly && !generic) continue;
    std::string firstGiven, firstValues;
    for (int i = 1; i < args.Count(); ++i) {
      const std::string a = args[i];
      // Skips the "-value" text, so a text such as "-o" is not taken as a second "-o".
      if (a == "-value") ++i;  // its text may be spelt as an option
      if (a != setting.names[0] && (setting.names[1] == nullptr || a != setting.names[1])) continue;
      std::string values;
      for (int j = i + 1; j <= i + setting.values && args.IsValue(j); ++j) values += " " + args[j];
      // An option without values is left to its own parser, which reports it.
      if (values.empty()) continue;  // a value left out: the option's own line says so
      if (firstGiven.empty()) {
        firstGiven = a;
        firstValues = values;
      } else if (values != firstValues) {
        std::cerr << "error: option " << setting.names[0] << " given twice, " << firstGiven << firstValues << " and "
                  << a << values << ", but a run takes one; "
                  << (std::string(setting.names[0]) == "-mimg"
                          ? "give every extra pair in one -mimg n t1..tn s1..sn [w1..wn]"
                          : "give one " + std::string(setting.names[0]))
                  << "\n";
        return false;
      }
    }
  }
  return true;
}

bool RegAffineArg(int argc, char** argv, kvrRegistrationStruct& record) {
  kvrArgList args(argc, argv);
  return RegAffineArg(args, record);
}

bool RegAffineArg(kvrArgList& args, kvrRegistrationStruct& record) {
  for (int i = 1; i < args.Count(); ++i) {
    const int first = i;
    const std::string a = args[i];
    if (ReadAffineKind(a, record.iTransType)) {
    } else if (a == "-localaffines" || a == "-localaffine" || a == "-localmatrix") {
      // Sets kind 10 without a local mode; the mode comes from RegArg.
      record.iTransType = 10;
    } else if (a == "-pre") {
      if (!args.ValuesFollow(i, 1, "a value (the pre-alignment)")) return false;
      const std::string A = args[i + 1];
      // The factor forms need the letter plus three numbers. "cbplus4" needs three tokens that may
      // be names, which is why CountFollows is used rather than ValuesFollow.
      const bool factors = (!A.empty() && A[0] == 'r') || A == "s" || A == "t";
      if (factors && !args.ValuesFollow(i, 4, "four values (" + A + " and three along x, y and z)")) return false;
      if (A == "cbplus4" && !args.CountFollows(i, 3, "three values (cbplus4 and two detection-result file names)"))
        return false;
      // A rotation or translation replaces the stored one, while a scaling multiplies into it:
      // "-pre s 2 2 2" given twice leaves a factor of 4 on each axis.
      if (!A.empty() && A[0] == 'r' && args.Follow(i, 4)) {
        for (int k = 0; k < 3; ++k) record.fPreRotation[k] = kvrArgList::ToFloat(args[i + 2 + k]);
        i += 4;
      } else if (A == "s" && args.Follow(i, 4)) {
        for (int k = 0; k < 3; ++k)
          record.fPreScaling[k] = kvrArgList::SaturateToFloat(static_cast<double>(record.fPreScaling[k]) *
                                                              kvrArgList::ToReal(args[i + 2 + k]));
        i += 4;
      } else if (A == "t" && args.Follow(i, 4)) {
        for (int k = 0; k < 3; ++k) record.fPreTranslation[k] = kvrArgList::ToFloat(args[i + 2 + k]);
        i += 4;
      } else if (A == "cbplus4" && args.Follow(i, 3)) {
        if (!args.NameFollows(i + 2, "-pre cbplus4", "two detection-result file names") ||
            !args.NameFollows(i + 3, "-pre cbplus4", "two detection-result file names"))
          return false;
        // The first file fills the target's six rows of four values and the second file the
        // source's; if either read fails, the whole option fails.
        float(&t)[6][4] = record.fCBPlusFourTest;
        float(&r)[6][4] = record.fCBPlusFourRef;
        const bool readTest = kvrDetectResultROI::ReadCBPlusFourRoiFromFile(args[i + 2], t[0], t[1], t[2], t[3],
                                                                            t[4], t[5]);
        const bool readRef = kvrDetectResultROI::ReadCBPlusFourRoiFromFile(args[i + 3], r[0], r[1], r[2], r[3],
                                                                           r[4], r[5]);
        if (!readTest || !readRef) {
          std::cerr << "error: set CBPlusFour parameters failed\n";
          return false;
        }
        record.iPreType = 100;
        record.bCBPlusFour = true;
        i += 3;
      } else {
        // Any other value is a pre-alignment code read with ToInt. Code 0 also needs a
        // transformation file, so "-pre 0 start.txt" consumes three tokens.
        record.iPreType = kvrArgList::ToInt(A);
        ++i;
        if (record.iPreType == 0) {
          if (!args.NameFollows(i + 1, "-pre 0", "the name of a transformation file")) return false;
          record.strPreTransformFile = args[++i];
        }
      }
    } else if (a == "-scaleimagesize") {
      // Multiplies the pre-scaling by value × source extent / target extent on each axis. With a
      // target extent of 200, a source extent of 100 and a value of 1, the factor is 0.5. This
      // needs both images already in the record; otherwise the three values are consumed and
      // nothing changes.
      if (!args.ValuesFollow(i, 3, "three values (the scalings along x, y and z)")) return false;
      float extentTest[4] = {0, 0, 0, 0}, extentRef[4] = {0, 0, 0, 0};
      const bool images = !record.imageTest.IsEmpty() && !record.imageRef.IsEmpty();
      if (images) {
        record.imageTest.GetImageExtent(extentTest);
        record.imageRef.GetImageExtent(extentRef);
      }
      for (int j = 0; images && j < 3 && j < record.imageTest.GetDimension(); ++j) {
        const double value = kvrArgList::ToReal(args[i + 1 + j]);
        // Axes with a zero extent or a value that is not positive are left unchanged.
        if (static_cast<double>(extentTest[j]) * extentRef[j] != 0.0 && value > 0.0)
          record.fPreScaling[j] = kvrArgList::SaturateToFloat(static_cast<double>(record.fPreScaling[j]) * value *
                                                              extentRef[j] / extentTest[j]);
      }
      i += 3;
    } else if (a == "-dt" || a == "-ds" || a == "-dr") {
      // Takes one to three numbers, each multiplying the stored step. An axis that is not given
      // copies the previous axis's new value: "-dt 2" doubles x, and y and z then take that
      // doubled x step rather than twice their own. With no number after the option, only the
      // option is consumed.
      float* steps = a == "-dt" ? record.fDiffStepTranslation
                                : (a == "-ds" ? record.fDiffStepScaling : record.fDiffStepRotation);
      int k = 0;
      for (; k < 3 && args.Follow(i, 1) && kvr::is_digital(args[i + 1]); ++k, ++i)
        steps[k] = kvrArgList::SaturateToFloat(static_cast<double>(steps[k]) * kvrArgList::ToReal(args[i + 1]));
      for (int m = k; k > 0 && m < 3; ++m) steps[m] = steps[m - 1];
    } else if (a == "-dk") {
      if (!args.ValuesFollow(i, 1, "a value (the skew step's factor)")) return false;
      // Multiplies the skew step; saturation keeps a huge product finite as a float.
      record.fDiffStepSkew =
          kvrArgList::SaturateToFloat(static_cast<double>(record.fDiffStepSkew) * kvrArgList::ToReal(args[++i]));
    } else {
      continue;
    }
    args.Use(first, i);
  }
  return true;
}

int RegMetricArg(int argc, char** argv, kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  kvrArgList args(argc, argv);
  return RegMetricArg(args, record, metric);
}

int RegMetricArg(kvrArgList& args, kvrRegistrationStruct& record, kvrMetricBase*& metric) {
  // With no metric yet, the default main metric is the mutual information with volume constraints.
  if (metric == nullptr) metric = new kvrMetricMIConstraint();
  int cMMI = 0;
  // Whichever of -mimg and an option its measure cannot take comes second is
  // refused, naming both: the extra pairs are never dropped unsaid.
  std::string refusedBeside, mimgSeen;
  for (int i = 1; i < args.Count(); ++i) {
    const int first = i;
    const std::string a = args[i];
    if (const char* other = OptionBesideExtraPairs(a)) {
      if (refusedBeside.empty()) refusedBeside = other;
    }
    if (a == "-mimg" && mimgSeen.empty()) mimgSeen = a;
    if (!mimgSeen.empty() && !refusedBeside.empty()) {
      std::cerr << "error: option " << refusedBeside
                << " cannot be used with -mimg: the extra pairs are compared by the multi-image mutual information "
                   "(set by -MI, -nmi), which "
                << (refusedBeside == "-mmi" ? "has no mixture weights" : "that option would replace")
                << "; give -mimg without " << refusedBeside << ", or " << refusedBeside << " without -mimg\n";
      return -1;
    }
    if (a == "-nmi" || a == "-NMI") {
      // Any metric other than the multi-image one becomes the constraint metric before the
      // normalised type is set.
      MutualInformationOf(record, metric)->SetMIType(kvr::MIType_NormalizedMutualInformation);
    } else if (a == "-mmi") {
      const int from = cMMI;
      // The counter persists, so a repeated "-mmi" goes on at the next level; the new weights are
      // checked before the metric is converted.
      i = ReadList(args, i, record.stMetricContainer.fMMIPerLevel, cMMI, ReadReal);
      if (i < 0) return -1;
      if (!CheckMixtureWeights(record.stMetricContainer.fMMIPerLevel, from, cMMI)) return -1;
      MakeMIConstraint(record, metric);
    } else if (a == "-FDMI" || a == "-fdmi") {
      // The multi-image measure derives by finite differences on this front
      // end's affine parametrisation already.
      MutualInformationOf(record, metric);
      if (glbVerboseOutput > 0)
        std::cout << "success: use finite difference to compute derivative for MI registration\n";
    } else if (a == "-MI") {
      if (!args.ValuesFollow(i, 3, kMIValues)) return -1;
      // The metric is converted before the values are checked, so a refused "-MI" has already
      // replaced the main metric when -1 is returned.
      if (!SetHistogramSettings(MutualInformationOf(record, metric), args[i + 1], args[i + 2], args[i + 3])) return -1;
      i += 3;
    } else if (a == "-mimg") {
      if (!args.ValuesFollow(i, 1, "a value (the number of extra image pairs) and the pairs' images")) return -1;
      i = ReadMultiImage(args, i, record, metric);
      if (i < 0) return -1;
    } else if (a == "-phase") {
      if (!args.ValuesFollow(i, 1, "a value (the feature scale)")) return -1;
      // ReadPhase cannot fail; it returns the last index it consumed.
      i = ReadPhase(args, i, record, metric);
    } else if (a == "-je") {
      ReplaceMainMetric(record, metric, NewWithBaseSettings<kvrMetricJE>(metric));
    } else if (a == "-JE") {
      if (!args.ValuesFollow(i, 1, "a value (the number of histogram bins)")) return -1;
      kvrMetricJE* je = NewWithBaseSettings<kvrMetricJE>(metric);
      ReplaceMainMetric(record, metric, je);
      // The JE metric is installed before its bin count is checked.
      if (!je->SetNumberOfHistogramBins(kvrArgList::ToInt(args[++i]))) return -1;
    } else if (a == "-cc" || a == "-ssd") {
      kvrMetricCC* cc = NewWithBaseSettings<kvrMetricCC>(metric);
      // Both options build a kvrMetricCC and differ only in the form selected: squared correlation
      // or minus SSD.
      if (a == "-cc")
        cc->SetMetricToSquareCC();
      else
        cc->SetMetricToMinusSSD();
      ReplaceMainMetric(record, metric, cc);
    } else if (a == "-rms") {
      ReplaceMainMetric(record, metric, NewWithBaseSettings<kvrMetricRMS>(metric));
    } else {
      continue;
    }
    args.Use(first, i);
  }
  // The mixture weights are completed only after every "-mmi" has been read.
  kvrRegistrationStruct::FillLevelsForward(record.stMetricContainer.fMMIPerLevel, cMMI);

  // A second pass, so the volume constraints meet the final main metric wherever they stand:
  // "-vpref ... -cc" reaches the CC metric and gets the warning.
  for (int i = 1; i < args.Count(); ++i) {
    if (args[i] == "-vpref" || args[i] == "-vptest") {
      const std::string what = "three values (the weight, a volume image and the standard deviation)";
      // The three tokens must be present, the middle one must be a name, and none may be an
      // option.
      if (!args.CountFollows(i, 3, what) || !args.NameFollows(i + 2, args[i], "the name of a volume image") ||
          !args.ValuesFollow(i, 3, what))
        return -1;
      if (!ReadVolumeConstraint(args, i, record, metric)) return -1;
      args.Use(i, i + 3);
      // Moves past the weight, name and standard deviation just marked.
      i += 3;
    }
  }

  // As the last step, any MI-based main metric gets intensity-range compute mode 0 with no ranges.
  if (auto* mi = dynamic_cast<kvrMetricMIBase*>(metric))
    mi->SetComputeIntensityRange(static_cast<kvr::KVR_ComputeIntensityRange>(0), nullptr, nullptr);
  return 0;
}

}  // namespace kvr
