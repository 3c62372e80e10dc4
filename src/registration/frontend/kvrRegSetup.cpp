#include "kvrRegSetup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "kvrConsole.h"
#include "kvrDetectResultROI.h"
#include "kvrImageDataT.h"
#include "kvrImageFileUtils.h"
#include "kvrIntensityLevelMap.h"
#include "kvrLengthUnit.h"
#include "kvrNumberText.h"
#include "kvrMetricCC.h"
#include "kvrMetricMIBase.h"
#include "kvrMetricRMS.h"
#include "kvrRegResultChecks.h"
#include "kvrRegistrationStruct.h"
#include "kvrSliceGeometry.h"
#include "kvrTargetCentredWorld.h"
#include "kvrTransformAffine.h"
#include "kvrTransformFFD.h"
#include "kvrTransformMultipleAffines.h"

namespace {

bool IsAffineKind(int kind) { return kind == 0 || kind == 1 || kind == 2 || kind == 5; }

// The line for the kinds this set-up does not handle; false for every kind it
// does not handle.
bool ReportUnsupportedKind(int kind) {
  const char* refused = kind == 3 ? "free-form" : (kind == 10 ? "locally affine" : nullptr);
  if (refused == nullptr) {
    std::cerr << "error: unrecognized iTransType " << kind << "\n";
    return false;
  }
  std::cerr << "error: the " << refused << " kind (" << (kind == 3 ? "-ffd" : "-localaffines, -localmatrix")
            << ") is not run here: this front end runs the rigid and affine kinds (-rig, -scale, -skew, -aff); "
            << refused << " registration is built from the library's classes (README, \"The kvr library\")\n";
  return false;
}

int ImageDimension(const kvrImageDataT<short>& image) {
  const int d = image.GetDimension();
  return d < 0 ? 0 : (d > 4 ? 4 : d);
}

// Grid point p (the axes below the image's dimension) into world coordinates,
// written into those axes of c.
void GridPointToWorld(const kvrImageDataT<short>& image, const float* grid, float* c) {
  const int dim = ImageDimension(image);
  float p[4] = {0, 0, 0, 0};
  for (int i = 0; i < dim; ++i) p[i] = grid[i];
  image.ImageToWorld(p);
  for (int i = 0; i < dim; ++i) c[i] = p[i];
}

void ImageCentre(const kvrImageDataT<short>& image, float* c) {
  const int* size = image.GetImageInfo()->iSize;
  float grid[4] = {0, 0, 0, 0};
  for (int i = 0; i < ImageDimension(image); ++i) grid[i] = (size[i] - 1) / 2.0f;
  GridPointToWorld(image, grid, c);
}

// False (c unchanged) when the image has no pixels.
bool IntensityCentre(kvrImageDataT<short>& image, float* c) {
  if (image.IsEmpty() || !image.ComputeGreyCentre(true)) return false;
  float grid[4];
  image.GetGreyCentre(grid[0], grid[1], grid[2], grid[3]);
  GridPointToWorld(image, grid, c);
  return true;
}

void Say(const char* text) {
  if (glbVerboseOutput > 0) std::cout << text;
}

// Whether the start is left as it stands: the rotation centre `c` is the
// transformation's own and the -pre scalings, translations and rotations
// are those of no change.
bool NothingToCompose(const kvrRegistrationStruct& reg, const kvrTransformAffine& t, const float* c) {
  const float* centre = t.GetCenter();
  for (int j = 0; j < 4; ++j)
    if (reg.fPreScaling[j] != 1.0f || reg.fPreTranslation[j] != 0.0f || reg.fPreRotation[j] != 0.0f ||
        (j < 3 && c[j] != centre[j]))
      return false;
  return true;
}

// The rotation centre chosen by the tens digit of the pre-alignment kind.
void PreAlignmentCentre(kvrRegistrationStruct& reg, const kvrTransformAffine& t, int kind, float* c) {
  const int g = kind / 10;
  if (g == 0 && kind == 0) {
    t.GetCenterValue(c);
    Say("success: PRE - Rotation central is No set or set from loaded file \n");
  } else if (g == 0) {
    ImageCentre(reg.imageTest, c);
    Say("success: PRE - default rotation central is test image center\n");
  } else if (g == 1 || g >= 7) {
    ImageCentre(reg.imageTest, c);
    Say("success: PRE - Rotation center is set to test image center\n");
  } else if (g == 2) {
    IntensityCentre(reg.imageTest, c);
    Say("success: PRE - Rotation centre is set to test image gray centre\n");
  } else if (g == 3) {
    ImageCentre(reg.imageRef, c);
    Say("success: PRE - Rotation centre is set to reference image centre\n");
  } else if (g == 4) {
    IntensityCentre(reg.imageRef, c);
    Say("success: PRE - Rotation centre is set to reference image gray centre\n");
  } else if (g == 5) {
    if (IntensityCentre(reg.imageTestMask, c)) Say("success: PRE - Rotation centre is set to -maskt gray centre\n");
  } else {
    IntensityCentre(reg.imageRefMask, c);
  }
}

void CBPlusFourAlignment(kvrRegistrationStruct& reg, float* c) {
  float* test = &reg.fCBPlusFourTest[0][0];
  float* ref = &reg.fCBPlusFourRef[0][0];
  kvrDetectResultROI::InitAffineCenterUsingCBPlusFour(c, test, 3);
  kvrDetectResultROI::InitAffineScalingUsingCBPlusFour(reg.fPreScaling, test, ref, 3);
  reg.fPreScaling[1] = 1.0f;  // only the x scaling is taken from the detections
  reg.fPreScaling[2] = 1.0f;
  kvrDetectResultROI::InitAffineTranslationUsingCBPlusFour(reg.fPreTranslation, test, ref, 3);
  kvrDetectResultROI::InitAffineImageRoiUsingCBPlusFour(reg.iRoiFrom, reg.iRoiTo, reg.imageTest.GetImageInfo(), test,
                                                        3);
  if (glbVerboseOutput > 0) {
    const float* s = reg.fPreScaling;
    const float* t = reg.fPreTranslation;
    std::cout << "success: PRE - Transformation is set from CBPlusFour:\n"
              << "\t center(" << c[0] << "," << c[1] << "," << c[2] << ") scaling(" << s[0] << "," << s[1] << ","
              << s[2] << ")" << " translate(" << t[0] << "," << t[1] << "," << t[2] << ")" << " roi from ("
              << reg.iRoiFrom[0] << "," << reg.iRoiFrom[1] << "," << reg.iRoiFrom[2] << ") to (" << reg.iRoiTo[0]
              << "," << reg.iRoiTo[1] << "," << reg.iRoiTo[2] << ")\n";
  }
}

void ZeroComponents(float* point, int from, int to) {
  if (point == nullptr) return;
  for (int i = from; i < to; ++i) point[i] = 0.0f;
}

// "NAME " for an image read from the file NAME, "" for one made otherwise.
std::string FileNameAndSpace(const kvrImageDataT<short>& image) {
  const std::string& name = image.GetImageInfo()->strFileName;
  return name.empty() ? std::string() : name + " ";
}

// The target and the source image that hold pixels, each with its role and
// the name it was read from ("" for none), for the lines that name them.
struct NamedImage {
  const char* role;
  const kvrImageDataT<short>* image;
  std::string name;
};

// The value v that a pixel of an image under the rescale of `info` gives
// back, to the precision of that rescale (the digits its step can tell): the
// file's value where the pixel holds it within half a step.
std::string HeldValue(const kvrImageInfo& info, long double v) {
  const double step = std::fabs(info.fRescaleSlope);
  int digits = 7;
  if (v != 0 && step > 0 && std::isfinite(step))
    digits = std::max(1, std::min(7, static_cast<int>(std::floor(std::log10(std::fabs(static_cast<double>(v)) / step))) + 1));
  return kvr::FormatC("%.*g", digits, static_cast<double>(v));
}

std::vector<NamedImage> ImagesWithPixels(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  std::vector<NamedImage> out;
  for (const NamedImage& i : {NamedImage{"target", &target, ""}, NamedImage{"source", &source, ""}}) {
    if (i.image->IsEmpty()) continue;
    out.push_back({i.role, i.image, FileNameAndSpace(*i.image)});
  }
  return out;
}

}  // namespace

namespace kvr {

bool RegDecidePairRelation(kvrRegistrationStruct& reg) {
  reg.pairRelation = kvrImagePairRelation(reg.imageTest, reg.imageRef);
  if (reg.pairRelation.SlabTargetBesideASlice()) reg.pairRelation.TakeSlabTargetByItsMiddlePlane();
  if (!reg.pairRelation.Check()) return false;
  if (!reg.pairRelation.SlabTargetByItsMiddlePlane()) return true;
  // A slab target beside a slice: its middle plane runs in its place (and
  // its mask's, of the slab's grid: the plane's pixels in either middle
  // slice); the slab comes back for the result image
  // (PrepareRegistrationResult). The plane lies where the slab's middle
  // plane does, so the map found is the slab's.
  kvrImageDataT<short> plane;
  if (!kvrImagePairRelation::MiddlePlane(reg.imageTest, &plane)) {
    std::cerr << "error: the middle plane of the target slab cannot be taken\n";
    return false;
  }
  const kvrImageInfo& slab = *reg.imageTest.GetImageInfo();
  const auto onTheSlabsGrid = [&slab](const kvrImageDataT<short>* i) {
    if (i == nullptr || i->IsEmpty()) return false;
    for (int a = 0; a < 4; ++a)
      if (i->GetImageSize()[a] != slab.iSize[a]) return false;
    return true;
  };
  for (kvrImageDataT<short>* mask : {&reg.imageTestMask, reg.pImageTestMaskCopy}) {
    if (!onTheSlabsGrid(mask)) continue;
    kvrImageDataT<short> either = *mask;
    short* v = either.GetImageData();
    for (std::int64_t p = 0, n = either.GetNumberOfPixels(); p < n; ++p) v[p] = v[p] != 0 ? 1 : 0;
    kvrImageDataT<short> flat;
    if (!kvrImagePairRelation::MiddlePlane(either, &flat)) return false;
    short* f = flat.GetImageData();
    for (std::int64_t p = 0, n = flat.GetNumberOfPixels(); p < n; ++p) f[p] = f[p] != 0 ? 1 : 0;
    *mask = flat;
  }
  reg.imageTestSlab = reg.imageTest;
  reg.imageTest = plane;
  if (reg.pImageTestCopy != nullptr) *reg.pImageTestCopy = plane;
  return true;
}

bool RegTakeSingleSlicesAsPlanes(kvrRegistrationStruct& reg) {
  const auto plane = [](const kvrImageDataT<short>* i) {
    return i != nullptr && !i->IsEmpty() && i->GetDimension() == 2;
  };
  const auto slice = [](const kvrImageDataT<short>* i) {
    return i != nullptr && !i->IsEmpty() && i->GetDimension() == 3 && i->GetImageSize()[2] == 1 &&
           i->GetImageSize()[3] == 1;
  };
  const auto onItsSide = [](const kvrImageDataT<short>* i) {
    return i != nullptr && !i->IsEmpty() && kvrTargetCentredWorld::LiesOnItsSide(*i->GetImageInfo());
  };
  // The pair's relation is decided on the images as read, while a slice is
  // still a volume of one slice (a front end has decided it already).
  if (!reg.pairRelation.IsDecided()) reg.pairRelation = kvrImagePairRelation(reg.imageTest, reg.imageRef);
  std::vector<kvrImageDataT<short>*> images = {&reg.imageTest,         &reg.imageRef,          &reg.imageTestMask,
                                               &reg.imageRefMask,      reg.pImageTestCopy,     reg.pImageRefCopy,
                                               reg.pImageRefWork,      reg.pImageTestMaskCopy, reg.pImageRefMaskCopy};
  kvrStructMultiImage& m = reg.stMultiImage;
  for (int k = 0; k < kvr::REG_MAX_OTHER_PAIRS; ++k)
    for (kvrImageDataT<short>* i : {&m.imageTestOther[k], &m.imageRefOther[k], &m.imageTestMaskOther[k],
                                    &m.imageRefMaskOther[k], &m.imageTestOtherCopy[k], &m.imageRefOtherCopy[k],
                                    &m.imageTestMaskOtherCopy[k], &m.imageRefMaskOtherCopy[k]})
      images.push_back(i);
  // A slab or a volume beside a 2-D image: the 2-D images of the record
  // (target or source, masks, extra pairs) are volumes of one slice, as
  // their files store them, and run as a slice stored N x M x 1 does.
  if (!reg.imageTest.IsEmpty() && !reg.imageRef.IsEmpty() &&
      kvrSliceGeometry::FlatBesideSlices(*reg.imageTest.GetImageInfo(), *reg.imageRef.GetImageInfo())) {
    for (kvrImageDataT<short>* i : images)
      if (plane(i)) i->SetDimension(3);
    return false;
  }
  if (!(plane(&reg.imageTest) || plane(&reg.imageRef)) ||
      !(slice(&reg.imageTest) || slice(&reg.imageRef) || onItsSide(&reg.imageTest) || onItsSide(&reg.imageRef))) {
    // Target and source keep their storage: a single-slice mask (or an
    // extra pair's slice) stored otherwise takes theirs, the same pixels at
    // the same places (a 2-D mask of a slice stored N x M x 1, or the
    // reverse).
    const kvrImageDataT<short>& target = reg.imageTest;
    if (target.IsEmpty() || !kvrTargetCentredWorld::IsSingleSlice(*target.GetImageInfo())) return false;
    const bool flat = target.GetDimension() == 2;
    for (kvrImageDataT<short>* i : images) {
      if (i == &reg.imageTest || i == &reg.imageRef || i == nullptr || i->IsEmpty()) continue;
      if (flat && (slice(i) || onItsSide(i))) {
        if (onItsSide(i)) i->SetGridKeepingPixels(kvrTargetCentredWorld::LaidFlat(*i->GetImageInfo()));
        i->SetDimension(2);
      } else if (!flat && plane(i)) {
        i->SetDimension(3);
      }
    }
    return false;
  }
  // The result is resampled onto the target's grid as stored.
  if ((slice(&reg.imageTest) || onItsSide(&reg.imageTest)) && reg.pImageTestCopy != nullptr &&
      !reg.pImageTestCopy->IsEmpty()) {
    reg.bTargetAsStored = true;
    reg.infoTargetAsStored = *reg.pImageTestCopy->GetImageInfo();
  }
  // A slice stored with its single voxel along x or y (as cut across a
  // volume) beside a 2-D image is laid flat, the same voxels at the same
  // places, and taken as a plane as any single slice is.
  for (kvrImageDataT<short>* i : images)
    if (onItsSide(i)) i->SetGridKeepingPixels(kvrTargetCentredWorld::LaidFlat(*i->GetImageInfo()));
  if (slice(&reg.imageTest) && reg.iDimension == 3) reg.iDimension = 2;
  for (kvrImageDataT<short>* i : images)
    if (slice(i)) i->SetDimension(2);
  return true;
}

namespace {

bool IsSlice(const kvrImageInfo& info) {
  return kvrTargetCentredWorld::IsSingleSlice(kvrTargetCentredWorld::LaidFlat(info));
}

struct SliceAndMask {
  std::string image;  // "the target image", "the source image of extra pair 2", ...
  std::string mask;   // "the target mask (-maskt)", ...
  const kvrImageDataT<short>* slice;
  kvrImageDataT<short>* masks[2];  // the mask and its copy
};

// `value` with three digits, or as many more decimals as show it beyond
// `limit` where it passes it (45.01, not 45; 1.001, not 1).
std::string PastTheLimit(double value, double limit) {
  // `value` rounded to `digits` significant digits, as %g prints it.
  const auto rounded = [value](int digits) {
    if (!(value != 0.0) || !std::isfinite(value)) return value;
    const double scale = std::pow(10.0, digits - 1 - static_cast<int>(std::floor(std::log10(std::fabs(value)))));
    return std::round(value * scale) / scale;
  };
  int digits = 3;
  while (value > limit && !(rounded(digits) > limit) && digits < 12) ++digits;
  return kvr::FormatC("%.*g", digits, value);
}

// `count` (a number as the line prints it) with its unit: "1 degree", "1.5
// degrees".
std::string Degrees(const std::string& count) { return count + (count == "1" ? " degree" : " degrees"); }

// For the single slices among `images` (a role and the image as read) that
// are taken as placed, where a picture is likely: a 2-D image (unless
// `nearOnly`), or one whose header is a step from a picture's
// (kvrSliceGeometry::NearNoPlacement; a slice acquired in the world is not):
// "; ROLE NAME is a 2-D image whose header ..." for each.
std::string TakenAsPlaced(std::initializer_list<std::pair<std::string, const kvrImageInfo*>> images,
                          bool nearOnly = false) {
  std::string out;
  for (const auto& i : images) {
    if ((nearOnly || i.second->iDimension != 2) && !kvrSliceGeometry::NearNoPlacement(*i.second)) continue;
    const std::string why = kvrImagePairRelation::TakenAsPlaced(*i.second);
    if (why.empty()) continue;
    out += "; " + i.first + " " + (i.second->strFileName.empty() ? "" : i.second->strFileName + " ") + "is " + why;
  }
  return out;
}

// `grid` with what the file `own` says of its storage and values (its
// name, type, rescaling and stored codes): a mask or image laid on another
// grid keeps those of its own file.
void KeepOwnFileFields(kvrImageInfo& grid, const kvrImageInfo& own) {
  grid.strFileName = own.strFileName;
  grid.strFileType = own.strFileType;
  grid.usDataType = own.usDataType;
  grid.iBytesPerPixel = own.iBytesPerPixel;
  grid.fRescaleSlope = own.fRescaleSlope;
  grid.fRescaleIntercept = own.fRescaleIntercept;
  grid.stFileValues = own.stFileValues;
}

// Whether the mask of grid `M` beside its single-slice image of grid `I` is
// taken on the image's pixels, in their order (a picture and a placed slice,
// the one the image and the other its mask, of one pixel count).
bool MaskTakesImagePixels(const kvrImageInfo& I, const kvrImageInfo& M) {
  if (!IsSlice(I) || !IsSlice(M) || !kvrImagePairRelation::InPixelOrder(I, M) || M.iSize[3] > 1) return false;
  const kvrImageInfo laid = kvrTargetCentredWorld::LaidFlat(I), laidMask = kvrTargetCentredWorld::LaidFlat(M);
  return laidMask.iSize[0] == laid.iSize[0] && laidMask.iSize[1] == laid.iSize[1];
}

// A mask taken on its image's pixels whose header gives them another size
// (a picture exported at 1 x 1 mm beside a slice of 0.005 mm pixels) is said,
// naming both sizes, as such a picture beside a slice is: its lengths (a
// dilation in mm) are then those of the image's pixels.
void WarnMaskTakesOtherPixelSize(const SliceAndMask& m, const kvrImageInfo& laid, const kvrImageInfo& laidMask) {
  double own[2], taken[2];
  bool differ = false;
  for (int c = 0; c < 2; ++c) {
    own[c] = std::fabs(static_cast<double>(laidMask.fSpacing[c]));
    taken[c] = std::fabs(static_cast<double>(laid.fSpacing[c]));
    if (std::fabs(own[c] - taken[c]) > 1e-6 * taken[c]) differ = true;
  }
  if (!differ) return;
  const auto sizes = [](const double* s) { return kvr::FormatC("%g x %g mm", s[0], s[1]); };
  std::cerr << "warning: " << m.mask << " " << FileNameAndSpace(*m.masks[0]) << "has the pixel count of " << m.image
            << " " << FileNameAndSpace(*m.slice) << "(" << laid.iSize[0] << " x " << laid.iSize[1]
            << ") and is taken on its pixels, in their order, of " << sizes(taken) << ", not its header's "
            << sizes(own) << " (a dilation in mm counts the image's pixels); give the mask its image's header if it "
            << "is not the image's own\n";
}

// The mask `m` of the single slice `s` as the run may take it; false after
// an "error: " line.
bool TakeMaskOfSlice(const SliceAndMask& m) {
  const kvrImageDataT<short>& image = *m.slice;
  kvrImageDataT<short>& mask = *m.masks[0];
  const kvrImageInfo& I = *image.GetImageInfo();
  const kvrImageInfo& M = *mask.GetImageInfo();
  if (!IsSlice(I)) return true;
  // The mask of a single slice is a single slice of its pixels, whatever
  // its storage: a colour picture is refused as a colour image is, a volume
  // or a series as a mask of no plane.
  using Kind = kvrImagePairRelation::Kind;
  const Kind kind = kvrImagePairRelation::KindOf(M);
  const int colourAxis = kvrImagePairRelation::ColourAxis(M);
  if (kind == Kind::kColourPicture || !IsSlice(M)) {
    std::cerr << "error: " << m.mask << " " << FileNameAndSpace(mask) << "holds " << M.iSize[0];
    for (int a = 1; a < std::min(std::max(M.iDimension, 1), 4); ++a) std::cerr << " x " << M.iSize[a];
    if (colourAxis >= 0)
      std::cerr << " voxels" << (colourAxis == 3 ? "" : " on the world's axes, with no placement")
                << ": a colour picture (" << M.iSize[colourAxis] << " values a pixel "
                << (colourAxis == 3 ? "along its fourth axis" : "stored as an axis of their own") << ")? "
                << static_cast<char>(std::toupper(static_cast<unsigned char>(m.image[0]))) << m.image.substr(1) << " "
                << FileNameAndSpace(image)
                << "is a single slice, and a mask selects its pixels by one value a pixel: make the mask one channel "
                   "first: "
                << kvrImagePairRelation::GreyPictureLine(M) << "\n";
    else
      std::cerr << " voxels (a " << (M.iDimension > 3 && M.iSize[3] > 1 ? "series" : "volume") << ") and "
                << m.image << " " << FileNameAndSpace(image)
                << "is a single slice: the mask of a slice is a single slice of its pixels; give the mask of that "
                   "slice\n";
    return false;
  }
  // A picture and a placed slice, the one the image and the other its mask:
  // the mask's pixel (i, j) is the image's, as a picture beside a slice is
  // taken.
  if (kvrImagePairRelation::InPixelOrder(I, M)) {
    const kvrImageInfo laid = kvrTargetCentredWorld::LaidFlat(I), laidMask = kvrTargetCentredWorld::LaidFlat(M);
    if (MaskTakesImagePixels(I, M)) {
      WarnMaskTakesOtherPixelSize(m, laid, laidMask);
      // The image's grid; the mask keeps what its file says of its values
      // and its own name.
      for (kvrImageDataT<short>* k : m.masks) {
        if (k == nullptr || k->IsEmpty()) continue;
        kvrImageInfo grid = I;
        KeepOwnFileFields(grid, *k->GetImageInfo());
        k->SetGridKeepingPixels(grid);
      }
      return true;
    }
    const bool plainMask = kvrImagePairRelation::IsPicture(M);
    // Beside a picture any mask is taken on the picture's pixels (a mask of
    // its header but another count is still another count).
    const bool pictureImage = kvrImagePairRelation::IsPicture(I);
    const std::string maskKind = kind == Kind::kProfile ? "profile" : plainMask ? "picture" : "placed slice";
    std::cerr << "error: " << m.mask << " " << FileNameAndSpace(mask) << "is a " << maskKind << " of "
              << laidMask.iSize[0] << " x " << laidMask.iSize[1] << " pixels and " << m.image << " "
              << FileNameAndSpace(image) << "a "
              << (pictureImage ? "picture" : "placed slice") << " of "
              << laid.iSize[0] << " x " << laid.iSize[1]
              << (plainMask && !pictureImage ? ": a picture as a mask is taken on its slice's pixels, in their order, only when it has "
                              "as many; give the mask the slice's size, or its header\n"
                            : ": the mask of a picture is taken on the picture's pixels, in their order, only when it "
                              "has as many; give the mask the picture's size\n");
    return false;
  }
  kvrTargetCentredWorld::SlicePlanes planes;
  if (!kvrTargetCentredWorld::RelateSlicePlanes(I, M, &planes)) return true;
  // About a degree, or half the slice thickness: within it the mask's pixels
  // are those of the image's plane.
  constexpr double kMaskDegrees = 1.0;
  const double half = 0.5 * planes.thickness;
  std::string off;
  if (planes.degrees > kMaskDegrees)
    off = "is tilted by " + PastTheLimit(planes.degrees, kMaskDegrees) + " degrees to it, more than " +
          kvr::FormatC("%.0f", kMaskDegrees) + " degree";
  else if (planes.distance > half)
    off = "lies " + PastTheLimit(planes.distance, half) + " mm from its centre, more than half the slice "
          "thickness of " + kvr::FormatC("%.4g", planes.thickness) + " mm";
  if (off.empty()) return true;
  std::cerr << "error: the plane of " << m.mask << " " << FileNameAndSpace(mask) << "is not that of " << m.image
            << " " << FileNameAndSpace(image) << "(it " << off
            << "): a mask selects the pixels of its image's plane, and this one would select none or the wrong "
               "ones; give the mask its image's header"
            << TakenAsPlaced({{m.mask, &M}, {m.image, &I}}) << "\n";
  return false;
}

// What the headers' single precision leaves uncertain in the distance
// between two slices' planes: a few units of the last place of the largest
// length it is made of (a centre's coordinate, the thickness). Sections one
// thickness apart then lie one thickness apart, not more.
double PlaneRounding(const kvrImageInfo& a, const kvrImageInfo& b, double thickness) {
  double largest = std::fabs(thickness);
  for (int i = 0; i < 3; ++i)
    largest = std::max({largest, std::fabs(static_cast<double>(a.fOrigin[i])),
                        std::fabs(static_cast<double>(b.fOrigin[i]))});
  return 1e-6 * largest;
}

// Whether two grids are one: the same sizes and grid-to-world matrix.
bool SameGridAs(const kvrImageInfo& a, const kvrImageInfo& b) {
  for (int c = 0; c < 3; ++c)
    if (a.iSize[c] != b.iSize[c]) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      if (a.fImageToWorldMatrix[r][c] != b.fImageToWorldMatrix[r][c]) return false;
  return true;
}

// The image of an extra pair beside the single slice of its side (the
// target's or the source's), as a mask is: where the two relate in pixel
// order (a picture and a placed slice, or two pictures their headers lay
// otherwise) it holds the slice's pixels in their order, and is given the
// slice's grid where it has as many (with its copy); of another count it is
// refused. Placed by its own header it would lie elsewhere in the run's
// worlds than the pixels of the slice it shows (mirrored, turned, in another
// plane or of another pixel size), and the pair would pull the search off.
// Its masks, judged beside it as read, move with it: each by the map that
// takes the image's pixels onto the slice's. False after an "error: " line.
bool TakeExtraImageOfSlice(const std::string& role, const kvrImageDataT<short>& slice, const std::string& name,
                           std::initializer_list<kvrImageDataT<short>*> images,
                           std::initializer_list<kvrImageDataT<short>*> masks) {
  kvrImageDataT<short>& image = **images.begin();
  const kvrImageInfo& I = *slice.GetImageInfo();
  const kvrImageInfo E = *image.GetImageInfo();
  // A colour picture is compared as no slice is: refused as the main pair's
  // is.
  const int colourAxis = kvrImagePairRelation::ColourAxis(E);
  if (IsSlice(I) && colourAxis >= 0) {
    std::cerr << "error: " << name << " " << FileNameAndSpace(image)
              << (colourAxis == 3 ? kvrImagePairRelation::ColourFramesText(E)
                                  : kvrImagePairRelation::ColourOrSlabText(E) + " T" + role.substr(1) + " " +
                                        FileNameAndSpace(slice) +
                                        "is a single slice, and a registration compares one value a pixel: make the "
                                        "picture one channel first (its grey values, or one of its channels) and "
                                        "register that: " + kvrImagePairRelation::GreyPictureLine(E) + "; " +
                                        kvrImagePairRelation::SlabAdvice(E))
              << "\n";
    return false;
  }
  if (!IsSlice(I) || !IsSlice(E) || E.iSize[3] > 1 || !kvrImagePairRelation::InPixelOrder(I, E)) return true;
  const kvrImageInfo laid = kvrTargetCentredWorld::LaidFlat(I), laidExtra = kvrTargetCentredWorld::LaidFlat(E);
  const bool picture = kvrImagePairRelation::IsPicture(E), pictureSlice = kvrImagePairRelation::IsPicture(I);
  if (laidExtra.iSize[0] != laid.iSize[0] || laidExtra.iSize[1] != laid.iSize[1]) {
    std::cerr << "error: " << name << " " << FileNameAndSpace(image) << "is a " << (picture ? "picture" : "placed slice")
              << " of " << laidExtra.iSize[0] << " x " << laidExtra.iSize[1] << " pixels and " << role << " "
              << FileNameAndSpace(slice) << "a " << (pictureSlice ? "picture" : "placed slice") << " of "
              << laid.iSize[0] << " x " << laid.iSize[1]
              << ": an extra pair's image is taken on the pixels of its side's image, in their order, only when it "
                 "has as many (the two are compared through one map); give it that image's size, or its header\n";
    return false;
  }
  double own[2], taken[2];
  bool differ = false;
  for (int c = 0; c < 2; ++c) {
    own[c] = kvrSliceGeometry::ColumnLength(laidExtra, c);
    taken[c] = kvrSliceGeometry::ColumnLength(laid, c);
    if (std::fabs(own[c] - taken[c]) > 1e-6 * taken[c]) differ = true;
  }
  if (differ)
    std::cerr << "warning: " << name << " " << FileNameAndSpace(image) << "has the pixel count of " << role << " "
              << FileNameAndSpace(slice) << "(" << laid.iSize[0] << " x " << laid.iSize[1]
              << ") and is taken on its pixels, in their order, of "
              << kvr::FormatC("%g x %g mm", taken[0], taken[1]) << ", not its header's "
              << kvr::FormatC("%g x %g mm", own[0], own[1]) << "\n";
  // Each grid's frame: its two pixel axes, and its normal (their cross
  // product) of its slice thickness (1 mm where it has none).
  const auto frame = [](const kvrImageInfo& g, double (&F)[4][4]) {
    const auto& m = g.fImageToWorldMatrix;
    double n[3] = {m[1][0] * m[2][1] - m[2][0] * m[1][1], m[2][0] * m[0][1] - m[0][0] * m[2][1],
                   m[0][0] * m[1][1] - m[1][0] * m[0][1]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double thickness = kvrSliceGeometry::ColumnLength(g, 2);
    const double scale = (thickness > 0.0 && std::isfinite(thickness) ? thickness : 1.0) / length;
    for (int r = 0; r < 3; ++r) {
      F[r][0] = m[r][0];
      F[r][1] = m[r][1];
      F[r][2] = n[r] * scale;
      F[r][3] = m[r][3];
      F[3][r] = 0.0;
    }
    F[3][3] = 1.0;
  };
  double S[4][4], X[4][4], Xi[4][4], W[4][4];
  frame(laid, S);
  frame(laidExtra, X);
  // The inverse of the extra image's frame (a linear part and a shift).
  double det = 0.0;
  for (int c = 0; c < 3; ++c) det += X[0][c] * (X[1][(c + 1) % 3] * X[2][(c + 2) % 3] - X[1][(c + 2) % 3] * X[2][(c + 1) % 3]);
  if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return true;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      Xi[c][r] = (X[(r + 1) % 3][(c + 1) % 3] * X[(r + 2) % 3][(c + 2) % 3] -
                  X[(r + 1) % 3][(c + 2) % 3] * X[(r + 2) % 3][(c + 1) % 3]) / det;
  for (int r = 0; r < 3; ++r) {
    Xi[r][3] = -(Xi[r][0] * X[0][3] + Xi[r][1] * X[1][3] + Xi[r][2] * X[2][3]);
    Xi[3][r] = 0.0;
  }
  Xi[3][3] = 1.0;
  // W takes each world point of the image's to where the slice has it.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) W[r][c] = S[r][0] * Xi[0][c] + S[r][1] * Xi[1][c] + S[r][2] * Xi[2][c] + S[r][3] * Xi[3][c];
  for (kvrImageDataT<short>* k : masks) {
    if (k == nullptr || k->IsEmpty() || !IsSlice(*k->GetImageInfo())) continue;
    kvrImageInfo grid = kvrTargetCentredWorld::LaidFlat(*k->GetImageInfo());
    double M[3][4];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) M[r][c] = grid.fImageToWorldMatrix[r][c];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c)
        grid.fImageToWorldMatrix[r][c] =
            static_cast<float>(W[r][0] * M[0][c] + W[r][1] * M[1][c] + W[r][2] * M[2][c] + (c == 3 ? W[r][3] : 0.0));
    // A mask on the image's own grid goes onto the slice's, to the bit.
    if (SameGridAs(*k->GetImageInfo(), E)) {
      kvrImageInfo same = I;
      KeepOwnFileFields(same, *k->GetImageInfo());
      grid = same;
    }
    grid.UpdateOrientationInfo(3);
    k->SetGridKeepingPixels(grid);
  }
  for (kvrImageDataT<short>* k : images) {
    if (k == nullptr || k->IsEmpty()) continue;
    kvrImageInfo grid = I;
    KeepOwnFileFields(grid, *k->GetImageInfo());
    k->SetGridKeepingPixels(grid);
  }
  return true;
}

}  // namespace

float MaskPixelSpacingMm(const kvrImageDataT<short>& image, const kvrImageDataT<short>& mask) {
  if (mask.IsEmpty()) return 0.0f;
  if (!image.IsEmpty() && MaskTakesImagePixels(*image.GetImageInfo(), *mask.GetImageInfo()))
    return std::fabs(kvrTargetCentredWorld::LaidFlat(*image.GetImageInfo()).fSpacing[0]);
  return mask.GetImageSpacing()[0];
}

std::string AnalyzePairText(const std::string& name, const std::string& program) {
  const std::string e = kvr::GetExtension(name);
  const std::string header = kvr::PairHeaderName(name);
  if ((e != "hdr" && e != "img") || kvr::RegularFileSize(header) < 348 || kvr::IsNifti1PairHeader(name)) return "";
  // The grid's sizes (dim[0] axes, dim[1..7]) in the header's byte order.
  // Its type and voxel sizes (pixdim[1..3]; 0 or unset reads as 1).
  int n[4] = {1, 1, 1, 1}, datatype = 0;
  double size[3] = {1.0, 1.0, 1.0};
  if (std::FILE* f = std::fopen(header.c_str(), "rb")) {
    unsigned char h[348];
    if (std::fread(h, 1, sizeof(h), f) == sizeof(h)) {
      const bool swap = kvr::ReadField<std::uint32_t>(h, false) != 348u;
      const int axes = kvr::ReadField<std::int16_t>(h + 40, swap);
      for (int a = 0; a < 4 && a < axes; ++a) n[a] = std::max<int>(1, kvr::ReadField<std::int16_t>(h + 42 + 2 * a, swap));
      datatype = kvr::ReadField<std::int16_t>(h + 70, swap);
      for (int a = 0; a < 3; ++a) {
        const double v = std::fabs(static_cast<double>(kvr::ReadField<float>(h + 80 + 4 * a, swap)));
        if (v > 0.0 && std::isfinite(v)) size[a] = v;
      }
    }
    std::fclose(f);
  }
  int across = 0;
  for (int a = 0; a < 3; ++a) across += n[a] > 1 ? 1 : 0;
  // A single slice, or one of 3 or 4 frames (an RGB or RGBA array saved
  // with an axis of one for its slice); a grid of 3 or 4 voxels along its
  // first or last axis and at least 8 along the others (a colour picture's
  // channels, or a thin slab's slices); colour pixels (RGB24, RGBA32).
  const bool frames = n[3] == 3 || n[3] == 4;
  const bool slice = across == 2 && (n[3] <= 1 || frames);
  // A grid of a few slices (kvrSliceGeometry::IsSlab of its sizes and
  // spacings, placed along the world's axes).
  kvrImageInfo grid;
  grid.iDimension = 3;
  for (int a = 0; a < 3; ++a) {
    grid.iSize[a] = n[a];
    grid.fSpacing[a] = static_cast<float>(size[a]);
  }
  grid.UpdateOrientationInfo(1);
  kvrSliceGeometry::Slab slab;
  const bool few = across == 3 && n[3] <= 1 && kvrSliceGeometry::IsSlab(grid, &slab);
  const bool thin = (across == 3 && n[3] <= 1 &&
                     (((n[0] == 3 || n[0] == 4) && n[1] >= 8 && n[2] >= 8) ||
                      ((n[2] == 3 || n[2] == 4) && n[0] >= 8 && n[1] >= 8))) ||
                    few;
  const bool rgb = datatype == 128 || datatype == 2304;
  // A name that the quoting below would not carry as it is is left for the
  // user to fill in.
  const bool quotable = kvr::QuotableInPrintedLine(name);
  const std::string in = quotable ? header : "NAME.hdr";
  const std::string out = quotable ? kvr::GetFileNameNoExtension(name) + ".nii.gz" : "NAME.nii.gz";
  std::string text =
      ": an Analyze 7.5 pair (no NIfTI-1 magic), which " + program +
      " does not read: the library places it otherwise than nibabel and ITK do (convert it to .nii first; ";
  // The header of no placement: the identity up to the pixel sizes, the
  // first voxel at the origin.
  const std::string unplaced =
      "i = nib.load('" + in + "'); z = [abs(float(v)) or 1.0 for v in i.header.get_zooms()[:3]]; a = np.diag(z + "
      "[1.0] * (4 - len(z))); ";
  if (rgb) {
    // nibabel reads the channels by name; the grey values go out as one
    // value a pixel, a single slice as a picture.
    const std::string grey = quotable ? kvr::GetFileNameNoExtension(name) + "_grey.nii.gz" : "NAME_grey.nii.gz";
    return text + "it holds colour pixels (" + (datatype == 128 ? "RGB24, datatype 128: 3" : "RGBA32, datatype 2304: 4") +
           " values a pixel), and a registration compares one value a pixel: write its grey values (or one of its "
           "channels)" +
           (slice ? ", as a picture, its header the identity up to its pixel sizes with its first pixel at the origin "
                    "(an Analyze file places it nowhere; nibabel's placement, its first axis reversed, would be taken "
                    "as placed there, mirrored against a slice beside it)"
                  : "") +
           ": python3 -c \"import nibabel as nib, numpy as np; " + (slice ? unplaced : "i = nib.load('" + in + "'); a = i.affine; ") +
           "d = np.asanyarray(i.dataobj); n = nib.Nifti1Image(np.float32(0.299 * d['R'] + 0.587 * d['G'] + 0.114 * "
           "d['B']), a); n.set_qform(a, 1); n.set_sform(a, 1); nib.save(n, '" + grey + "')\")";
  }
  if (slice || thin) {
    std::string sizes;
    for (int a = 0; a < (thin ? 3 : 4); ++a)
      if (n[a] > 1 || thin) sizes += (sizes.empty() ? "" : " x ") + std::to_string(n[a]);
    const std::string holds =
        thin ? "it holds " + sizes + " voxels, a thin slab's slices (or a colour picture's channels)"
        : frames ? "it holds a single slice of " + sizes.substr(0, sizes.rfind(" x ")) + " pixels in " +
                       std::to_string(n[3]) + " frames (the channels of a colour picture?)"
                 : "it holds a single slice of " + sizes + " pixels";
    const std::string write =
        thin ? "beside a slice or a picture, write it with no placement, its header the identity up to its pixel "
               "sizes with its first voxel at the origin (then taken as a slab or as colour by its spacing and values)"
        : frames ? "else write it with no placement, its header the identity up to its pixel sizes with its first "
                   "pixel at the origin"
                 : "else write it as a picture, its header the identity up to its pixel sizes with its first pixel "
                   "at the origin, which is taken in the pixel order of the slice beside it";
    // Beside a volume converted from Analyze as nibabel places it, the two
    // relate by that placement alike (both mirrored and centred): the slice
    // or slab keeps it too.
    return text + holds +
           ", which an Analyze file places nowhere (nibabel's placement, its first axis reversed about the grid's "
           "centre, would be taken as placed there, mirrored against a slice or a picture beside it): beside a "
           "volume converted from Analyze with nibabel's placement, keep that placement, as the volume's: python3 -c "
           "\"import nibabel as nib; i = nib.load('" + in +
           "'); n = nib.Nifti1Image.from_image(i); n.set_qform(i.affine, 1); n.set_sform(i.affine, 1); nib.save(n, '" +
           out + "')\"; " + write + ": python3 -c \"import nibabel as nib, numpy as np; " + unplaced +
           "n = nib.Nifti1Image.from_image(i); n.set_qform(a, 1); n.set_sform(a, 1); nib.save(n, '" + out + "')\")";
  }
  return text +
         "nibabel lays an Analyze grid along the world's axes in its stored order, centred at the origin, which is "
         "right for a scan stored axially and turns one stored coronal or sagittal by 90 degrees, which no "
         "registration undoes: give such a scan its true placement (its scanner's, or that of a placed copy); else "
         "keep the placement nibabel reads: python3 -c \"import nibabel as nib; i = nib.load('" + in +
         "'); n = nib.Nifti1Image.from_image(i); n.set_qform(i.affine, 1); n.set_sform(i.affine, 1); nib.save(n, '" +
         out + "')\")";
}

namespace {

// Whether every extra pair's images beside a main pair of single slices
// (as read) are single slices too: the search keeps a map within the
// slices' plane, or between their two planes, which says nothing of a
// volume's other slices. False, after an "error: " line naming the first
// volume, when not.
bool ExtraPairsAreSlices(const kvrRegistrationStruct& reg) {
  if (reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) return true;
  const kvrImagePairRelation relation =
      reg.pairRelation.IsDecided() ? reg.pairRelation : kvrImagePairRelation(reg.imageTest, reg.imageRef);
  const kvrImageInfo& t = relation.Target();
  const kvrImageInfo& s = relation.Source();
  if (!kvrTargetCentredWorld::IsSingleSlice(kvrTargetCentredWorld::LaidFlat(t)) ||
      !kvrTargetCentredWorld::IsSingleSlice(kvrTargetCentredWorld::LaidFlat(s)))
    return true;
  // How their planes differ ("" for one plane; a picture is taken in the
  // slice's).
  std::string planes;
  kvrTargetCentredWorld::SlicePlanes between;
  if (!relation.InPixelOrder() && !kvrTargetCentredWorld::InOnePlane(t, s) &&
      kvrTargetCentredWorld::RelateSlicePlanes(t, s, &between))
    planes = between.degrees > 1e-3 ? "whose planes are tilted by " + Degrees(kvr::FormatC("%.3g", between.degrees))
                                    : "whose planes lie " + kvr::FormatC("%.4g", between.distance) + " mm apart";
  const kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < mi.iNoOfOtherMetrics && k < kvr::REG_MAX_OTHER_PAIRS; ++k)
    for (const auto& other :
         {std::make_pair("target", &mi.imageTestOther[k]), std::make_pair("source", &mi.imageRefOther[k])}) {
      // A colour picture is refused as colour where the extra images are
      // taken beside the slices.
      if (other.second->IsEmpty() ||
          kvrTargetCentredWorld::IsSingleSlice(kvrTargetCentredWorld::LaidFlat(*other.second->GetImageInfo())) ||
          kvrImagePairRelation::ColourAxis(*other.second->GetImageInfo()) >= 0)
        continue;
      std::cerr << "error: the " << other.first << " image of extra pair " << (k + 1) << " "
                << FileNameAndSpace(*other.second) << "is a volume, and the target " << FileNameAndSpace(reg.imageTest)
                << "and the source " << FileNameAndSpace(reg.imageRef) << "are single slices"
                << (planes.empty() ? "" : " " + planes) << ": the search keeps "
                << (planes.empty() ? "a map within their plane" : "the map between the two planes")
                << ", which says nothing of a volume's other slices; give the extra pair single slices of the same "
                   "planes (-mimg), or register the volume in a run of its own\n";
      return false;
    }
  return true;
}

}  // namespace

bool RegTakeMasksOfSlices(kvrRegistrationStruct& reg) {
  std::vector<SliceAndMask> pairs = {
      {"the target image", "the target mask (-maskt)", &reg.imageTest, {&reg.imageTestMask, reg.pImageTestMaskCopy}},
      {"the source image", "the source mask (-maskr)", &reg.imageRef, {&reg.imageRefMask, reg.pImageRefMaskCopy}}};
  kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < mi.iNoOfOtherMetrics && k < kvr::REG_MAX_OTHER_PAIRS; ++k) {
    const std::string n = std::to_string(k + 1);
    // A pair without images of its own is measured on the target and the source.
    const bool own = !mi.imageTestOther[k].IsEmpty() && !mi.imageRefOther[k].IsEmpty();
    pairs.push_back({own ? "the target image of extra pair " + n : "the target image",
                     "the target mask of extra pair " + n + " (-mimgmaskt)",
                     own ? &mi.imageTestOther[k] : &reg.imageTest,
                     {&mi.imageTestMaskOther[k], &mi.imageTestMaskOtherCopy[k]}});
    pairs.push_back({own ? "the source image of extra pair " + n : "the source image",
                     "the source mask of extra pair " + n + " (-mimgmaskr)",
                     own ? &mi.imageRefOther[k] : &reg.imageRef,
                     {&mi.imageRefMaskOther[k], &mi.imageRefMaskOtherCopy[k]}});
  }
  for (const SliceAndMask& m : pairs) {
    if (m.slice->IsEmpty() || m.masks[0] == nullptr || m.masks[0]->IsEmpty()) continue;
    if (!TakeMaskOfSlice(m)) return false;
  }
  // The extra pairs' images after their masks, which are judged beside them
  // as read and then carried with them.
  return RegTakeExtraImagesOfSlices(reg);
}

bool RegTakeExtraImagesOfSlices(kvrRegistrationStruct& reg) {
  if (!ExtraPairsAreSlices(reg)) return false;
  kvrStructMultiImage& mi = reg.stMultiImage;
  for (int k = 0; k < mi.iNoOfOtherMetrics && k < kvr::REG_MAX_OTHER_PAIRS; ++k) {
    if (mi.imageTestOther[k].IsEmpty() || mi.imageRefOther[k].IsEmpty()) continue;
    const std::string n = std::to_string(k + 1);
    if (!reg.imageTest.IsEmpty() &&
        !TakeExtraImageOfSlice("the target image", reg.imageTest, "the target image of extra pair " + n,
                               {&mi.imageTestOther[k], &mi.imageTestOtherCopy[k]},
                               {&mi.imageTestMaskOther[k], &mi.imageTestMaskOtherCopy[k]}))
      return false;
    if (!reg.imageRef.IsEmpty() &&
        !TakeExtraImageOfSlice("the source image", reg.imageRef, "the source image of extra pair " + n,
                               {&mi.imageRefOther[k], &mi.imageRefOtherCopy[k]},
                               {&mi.imageRefMaskOther[k], &mi.imageRefMaskOtherCopy[k]}))
      return false;
  }
  return true;
}

bool RegSlicePlanesMeet(const kvrRegistrationStruct& reg) {
  const kvrImageDataT<short>& target = reg.imageTest;
  const kvrImageDataT<short>& source = reg.imageRef;
  if (target.IsEmpty() || source.IsEmpty()) return true;
  // The relation decided on the images as read: a slice stored as a volume
  // of one slice, or on its side, and taken as 2-D since is still the slice
  // it was.
  // An extra pair's volume beside slices (refused where the extra pairs
  // are taken too: reg_option reads them after this check).
  if (!ExtraPairsAreSlices(reg)) return false;
  const kvrImagePairRelation relation =
      reg.pairRelation.IsDecided() ? reg.pairRelation : kvrImagePairRelation(target, source);
  // A picture beside a placed slice has no placement to compare: taken in
  // the slice's plane in pixel order (the relation's check said so).
  if (relation.InPixelOrder()) return true;
  const kvrImageInfo& t = relation.Target();
  const kvrImageInfo& s = relation.Source();
  kvrTargetCentredWorld::SlicePlanes planes;
  if (!kvrTargetCentredWorld::RelateSlicePlanes(t, s, &planes)) return true;
  // About a degree, or the slice thickness: less is one plane acquired again.
  constexpr double kWarnDegrees = 1.0;
  // A single slice a step from a picture's header (its first pixel just
  // past half a pixel from the origin, or a pixel or two away, its axes
  // transposed) is taken as placed: said where that matters, beside a slice
  // whose header turns or mirrors it in one plane, as beside a slice of
  // another plane.
  const std::string nearPlaced = TakenAsPlaced({{"the target", &t}, {"the source", &s}}, true);
  bool said = false;
  // Two slices whose headers lay their pixel axes the one mirrored against
  // the other (their planes' normals, x cross y, opposed) or turned in one
  // plane: said as the headers show it; the pair is related by them.
  if (planes.degrees <= kvrTargetCentredWorld::kMaxDegreesBetweenSlices) {
    const kvrImageInfo lt = kvrTargetCentredWorld::LaidFlat(t), ls = kvrTargetCentredWorld::LaidFlat(s);
    const auto column = [](const kvrImageInfo& i, int c, double* v) {
      double length = 0.0;
      for (int r = 0; r < 3; ++r) length += static_cast<double>(i.fImageToWorldMatrix[r][c]) * i.fImageToWorldMatrix[r][c];
      length = std::sqrt(length);
      for (int r = 0; r < 3; ++r) v[r] = length > 0.0 ? i.fImageToWorldMatrix[r][c] / length : 0.0;
    };
    const auto cross = [](const double* a, const double* b, double* n) {
      n[0] = a[1] * b[2] - a[2] * b[1];
      n[1] = a[2] * b[0] - a[0] * b[2];
      n[2] = a[0] * b[1] - a[1] * b[0];
    };
    double tx[3], ty[3], sx[3], sy[3], a[3], b[3];
    column(lt, 0, tx);
    column(lt, 1, ty);
    column(ls, 0, sx);
    column(ls, 1, sy);
    cross(tx, ty, a);
    cross(sx, sy, b);
    const bool mirrored = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0.0;
    // The turn of the source's x axis in the target's plane (within the
    // tilt, its projection).
    const double turn = std::atan2(sx[0] * ty[0] + sx[1] * ty[1] + sx[2] * ty[2],
                                   sx[0] * tx[0] + sx[1] * tx[1] + sx[2] * tx[2]) * 57.295779513082320876798;
    const bool turned = !mirrored && std::fabs(turn) > kWarnDegrees;
    const bool planar = t.iDimension == 2 && s.iDimension == 2;
    said = !nearPlaced.empty() && (mirrored || turned);
    if (mirrored && (planar || !nearPlaced.empty()))
      std::cerr << "warning: the headers of the target " << FileNameAndSpace(target) << "and the source "
                << FileNameAndSpace(source)
                << "lay their pixel axes mirrored against each other (the one's rows or columns run the other way "
                   "in the world): the pair is related by its headers, each pixel compared where its header places "
                   "it"
                << nearPlaced << "\n";
    else if (turned && !nearPlaced.empty())
      std::cerr << "warning: the headers of the target " << FileNameAndSpace(target) << "and the source "
                << FileNameAndSpace(source) << "lay their pixel axes turned by "
                << Degrees(kvr::FormatC("%.3g", turn)) << " against each other: the pair is related by its headers, "
                << "each pixel compared where its header places it" << nearPlaced << "\n";
  }
  for (const auto& slice : {std::make_pair("target", &target), std::make_pair("source", &source)}) {
    const float thickness = kvrTargetCentredWorld::LaidFlat(*slice.second->GetImageInfo()).fSpacing[2];
    if (kvrTargetCentredWorld::UsableThickness(thickness)) continue;
    std::cerr << "warning: the slice thickness of the " << slice.first << " " << FileNameAndSpace(*slice.second)
              << "is " << kvr::FormatC("%g", static_cast<double>(thickness))
              << " mm, no voxel size from " << kvr::FormatC("%g", static_cast<double>(kvr::kMinVoxelMillimetres))
              << " to " << kvr::FormatC("%g", static_cast<double>(kvr::kMaxVoxelMillimetres))
              << " mm: 1 mm is used for it\n";
  }
  // The angle with three digits, or as many more as show it beyond the limit
  // it passes (45.01, not 45; 1.001 warned, not 1).
  // A 2-D image taken as placed says why, and how to write it as a picture.
  const std::string placed = said ? std::string() : TakenAsPlaced({{"the target", &t}, {"the source", &s}});
  const bool beyond = kvrTargetCentredWorld::BeyondMaxDegrees(planes.degrees);
  const std::string angle = beyond ? PastTheLimit(planes.degrees, kvrTargetCentredWorld::kMaxDegreesBetweenSlices)
                                   : PastTheLimit(planes.degrees, kWarnDegrees);
  const std::string between = "the plane of the source " + FileNameAndSpace(source) + "is tilted by " +
                              Degrees(angle) + " to that of the target " + FileNameAndSpace(target);
  if (beyond) {
    std::cerr << "error: " << between << "(more than the "
              << kvr::FormatC("%.0f", kvrTargetCentredWorld::kMaxDegreesBetweenSlices)
              << " degrees two slices are registered across: an axial slice against a coronal one?): register "
                 "slices of one orientation"
              << placed << "\n";
    return false;
  }
  if (planes.degrees > kWarnDegrees) {
    std::cerr << "warning: " << between
              << "(the two are registered as if their planes coincided, the map turning the one onto the other "
                 "about the line where they meet)"
              << placed << "\n";
  } else if (planes.distance > planes.thickness + PlaneRounding(t, s, planes.thickness)) {
    // Planes tilted under a degree but apart at the target's centre meet on
    // a line far from it: the map turns the one onto the other about that
    // line, as for any tilt (parallel within the tolerance of a plane, 1e-4
    // radians: the step along the normal).
    constexpr double kParallelDegrees = 1e-4 * 57.295779513082320876798;
    if (planes.degrees > kParallelDegrees) {
      const double line = planes.distance / std::tan(planes.degrees / 57.295779513082320876798);
      std::cerr << "warning: the plane of the source " << FileNameAndSpace(source) << "is tilted by "
                << Degrees(kvr::FormatC("%.3g", planes.degrees)) << " to that of the target "
                << FileNameAndSpace(target) << "and passes " << kvr::FormatC("%.4g", planes.distance)
                << " mm from the target's centre (more than the slice thickness of "
                << kvr::FormatC("%.4g", planes.thickness)
                << " mm: the two are registered as if their planes coincided, the map turning the one onto the "
                   "other about the line where they meet, "
                << kvr::FormatC("%.4g", line) << " mm from the target's centre)" << placed << "\n";
    } else {
      std::cerr << "warning: the plane of the source " << FileNameAndSpace(source) << "lies "
                << kvr::FormatC("%.4g", planes.distance) << " mm from that of the target "
                << FileNameAndSpace(target) << "(more than the slice thickness of "
                << kvr::FormatC("%.4g", planes.thickness)
                << " mm: the two are registered as if their planes coincided, the map carrying the distance)" << placed
                << "\n";
    }
  }
  return true;
}

bool RegImagesOfOneDimension(const kvrRegistrationStruct& reg) {
  if (reg.imageTest.GetDimension() == reg.imageRef.GetDimension()) return true;
  ReportDimensionsDiffer(reg.imageTest, reg.imageRef);
  return false;
}

bool RegSourceSpansTheTargetsAxes(const kvrRegistrationStruct& reg) {
  const kvrImageDataT<short>& target = reg.imageTest;
  const kvrImageDataT<short>& source = reg.imageRef;
  if (target.IsEmpty() || source.IsEmpty()) return true;
  // The kinds and sizes as read (kvrTargetCentredWorld may have moved, laid
  // flat or turned the images since): a profile beside an image that is not
  // one, a colour picture beside a slice or a picture.
  const kvrImagePairRelation relation =
      reg.pairRelation.IsDecided() ? reg.pairRelation : kvrImagePairRelation(target, source);
  if (!relation.KindsMeet()) return false;
  // A slab target runs by its middle plane, a single slice.
  if (relation.SlabTargetByItsMiddlePlane()) return true;
  // A 2-D source is a single slice as one stored N x M x 1 is (its single
  // voxel along the third axis).
  if (relation.Target().iDimension < 3 || relation.Source().iDimension < 2) return true;
  const int* t = relation.Target().iSize;
  const int* s = relation.Source().iSize;
  if (t[0] < 2 || t[1] < 2 || t[2] < 2) return true;
  static const char* const kAxes[3] = {"first", "second", "third"};
  for (int a = 0; a < 3; ++a) {
    if (s[a] != 1) continue;
    std::cerr << "error: the source image " << FileNameAndSpace(source) << "has a single voxel along its " << kAxes[a]
              << " grid axis (one slice) and the target image " << FileNameAndSpace(target)
              << "is a volume: a 3-D registration compares each sample of the target with the source where it maps "
                 "to, and a slice holds those of its own plane only; register a volume onto a volume, or a slice "
                 "onto a slice\n";
    return false;
  }
  return true;
}

void ReportDimensionsDiffer(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  std::cerr << "error: the target image " << FileNameAndSpace(target) << "is " << target.GetDimension()
            << "-D and the source image " << FileNameAndSpace(source) << "is " << source.GetDimension()
            << "-D: the target and the source of a registration must have one dimension"
            << ColourFramesClause("the target image", target) << ColourFramesClause("the source image", source)
            << "\n";
}

std::string ColourFramesClause(const std::string& role, const kvrImageDataT<short>& image) {
  if (image.IsEmpty()) return "";
  const std::string text = kvrImagePairRelation::ColourFramesText(*image.GetImageInfo());
  return text.empty() ? "" : "; " + role + " " + FileNameAndSpace(image) + text;
}

bool RegImagesHaveContrast(const kvrRegistrationStruct& reg) {
  if (!RegImagesHaveContrast(reg.imageTest, reg.imageRef)) return false;
  // Smoothed levels widen the edges of a mask over the histogram's bins; only
  // a run without them is warned.
  for (int level = 0; level < reg.iNoOfRegistrations && level < REG_MAX_LEVELS; ++level)
    if (reg.fSmoothTest[level] != 0.0f || reg.fSmoothRef[level] != 0.0f) return true;
  const auto* mi = dynamic_cast<const kvrMetricMIBase*>(reg.stMetricContainer.pMetrics[0]);
  if (mi != nullptr) WarnFewIntensityLevels(reg.imageTest, reg.imageRef);
  return true;
}

void RegImagesInLikeUnits(kvrRegistrationStruct& reg, const kvrMetricBase* metric) {
  const auto* cc = dynamic_cast<const kvrMetricCC*>(metric);
  const bool values = (cc != nullptr && !cc->IsSquareCCMetric()) || dynamic_cast<const kvrMetricRMS*>(metric) != nullptr;
  if (!values || reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) return;
  const kvrImageInfo* t = reg.imageTest.GetImageInfo();
  const kvrImageInfo* s = reg.imageRef.GetImageInfo();
  if (t->fRescaleSlope == s->fRescaleSlope && t->fRescaleIntercept == s->fRescaleIntercept) return;
  // Below this many levels an image held in the shared units is said (a
  // histogram of the usual 64 or 256 bins no longer sees every level).
  constexpr int kFewSharedLevels = 256;
  // Each image's values, and the joint range.
  struct Held {
    kvrImageDataT<short>* image;
    const char* role;
    kvrImageInfo info;
    long double low, high;
    int levels;
  };
  Held held[2] = {{&reg.imageTest, "target", *t, 0, 0, 0}, {&reg.imageRef, "source", *s, 0, 0, 0}};
  for (Held& h : held) {
    h.low = h.info.PixelToValue(h.image->GetPixelGreyscaleMin());
    h.high = h.info.PixelToValue(h.image->GetPixelGreyscaleMax());
    h.levels = CountIntensityLevels(*h.image, kFewSharedLevels);
  }
  const long double low = std::min(held[0].low, held[1].low), high = std::max(held[0].high, held[1].high);
  // The rescale of the image of the finer step keeps both images' precision
  // where its pixels reach the other's values too (the source's on a tie,
  // which keeps the result in its own units); else one spread over the
  // joint range.
  const auto reaches = [&](const kvrImageInfo& info) {
    return info.ValueToPixel(static_cast<double>(low)) >= -32768.5 &&
           info.ValueToPixel(static_cast<double>(high)) <= 32767.5;
  };
  const kvrImageInfo& finer = std::fabs(t->fRescaleSlope) < std::fabs(s->fRescaleSlope) ? *t : *s;
  ShortRescale shared;
  if (finer.fRescaleSlope > 0 && reaches(finer)) {
    shared.slope = finer.fRescaleSlope;
    shared.intercept = finer.fRescaleIntercept;
  } else {
    shared = ChooseShortRescale(low, high);
  }
  kvrImageDataT<short>* images[] = {&reg.imageTest, &reg.imageRef, reg.pImageTestCopy, reg.pImageRefCopy,
                                    reg.pImageRefWork};
  for (kvrImageDataT<short>* image : images) {
    if (image == nullptr || image->IsEmpty()) continue;
    const kvrImageInfo before = *image->GetImageInfo();
    short* p = image->GetImageData();
    for (std::int64_t i = 0, n = image->GetNumberOfPixels(); i < n; ++i)
      p[i] = StoreRescaled(before.PixelToValue(p[i]), shared);
    kvrImageInfo rescale;
    rescale.fRescaleSlope = shared.slope;
    rescale.fRescaleIntercept = shared.intercept;
    image->CopyIntensityRescaleInfoFrom(&rescale);
  }
  const Held& lowest = held[0].low <= held[1].low ? held[0] : held[1];
  const Held& highest = held[0].high >= held[1].high ? held[0] : held[1];
  const std::string units =
      "one set of 16-bit units, " +
      RescaleFormula(static_cast<double>(shared.slope), static_cast<double>(shared.intercept)) +
      ", which spans the values of both (" +
      HeldValue(lowest.info, lowest.low) + " to " + HeldValue(highest.info, highest.high) + ")";
  if (glbVerboseOutput > 0)
    std::cout << "note: the target and the source hold their values in " << units
              << ", so that the metric compares like values\n";
  // An image that the shared units hold in few levels (the other's values
  // lying far beyond its own) is said; one they hold in a single level
  // cannot be registered, which the check of contrast says with this cause.
  for (const Held& h : held) {
    const int kept = CountIntensityLevels(*h.image, kFewSharedLevels);
    if (kept >= h.levels || kept >= kFewSharedLevels) continue;
    const std::string& file = h.info.strFileName;
    const std::string values = HeldValue(h.info, h.low) + " to " + HeldValue(h.info, h.high);
    const std::string what = FormatC("the %s image ", h.role) + (file.empty() ? std::string() : file + " ") +
                             "(values " + values + FormatC(") keeps %d of its ", kept) +
                             (h.levels > kFewSharedLevels ? FormatC("%d or more", kFewSharedLevels)
                                                         : FormatC("%d", h.levels)) +
                             " levels in them";
    std::cerr << "warning: -ssd and -rms compare the values of the target and the source in " << units << ": "
              << what << "; mutual information (-nmi) and correlation (-cc) compare each image in its own units\n";
    if (kept == 1)
      h.image->SetStoredValueLoss(h.levels, "-ssd and -rms compare the values of the target and the source in " +
                                                units + ": these hold its values " + values +
                                                " as one; mutual information (-nmi) and correlation (-cc) compare "
                                                "each image in its own units");
  }
}

int CountIntensityLevels(const kvrImageDataT<short>& image, int stopAbove) {
  std::vector<bool> seen(65536, false);
  int levels = 0;
  const short* p = image.GetImageData();
  for (std::int64_t i = 0, n = image.GetNumberOfPixels(); i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(static_cast<int>(p[i]) + 32768);
    if (seen[k]) continue;
    seen[k] = true;
    if (++levels > stopAbove) break;
  }
  return levels;
}

void WarnFewIntensityLevels(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  // A mask or label image holds a handful of levels: without smoothing, its
  // mutual information sees where an edge lies only through the samples on
  // it, and the search stops on the local optima between sampling points
  // (with any number of bins; fewer bins only carry small moves further).
  constexpr int kFewLevels = kvrIntensityLevelMap::kMaxLevels;
  for (const NamedImage& i : ImagesWithPixels(target, source)) {
    const int levels = CountIntensityLevels(*i.image, kFewLevels);
    if (levels > kFewLevels) continue;
    std::cerr << "warning: the " << i.role << " image " << i.name << "holds " << levels
              << " intensity levels only: without a smoothed level the mutual information of such an image has "
                 "local optima between the sampling points, whatever the number of histogram bins, where the "
                 "search can stop short of the alignment; register it with smoothed levels and a line search, "
                 "as the README's recommended schedules do\n";
  }
}

bool RegImagesHaveContrast(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  for (const NamedImage& i : ImagesWithPixels(target, source)) {
    const short low = i.image->GetPixelGreyscaleMin();
    if (low != i.image->GetPixelGreyscaleMax()) continue;
    // A file of several values that the 16-bit store made one is not an
    // empty scan: the line says what the store did (its one pixel's value is
    // none of the file's).
    if (i.image->GetFileDistinctValues() > 1) {
      std::cerr << "error: the " << i.role << " image " << i.name
                << "holds one intensity in every pixel because of the 16-bit store, not of the scan: "
                << i.image->GetStoredValueLoss() << "\n";
    } else {
      // The value the file held (pixels may hold it through a rescale).
      std::cerr << "error: the " << i.role << " image " << i.name << "holds the one intensity "
                << FormatC("%.7g", i.image->GetImageInfo()->PixelToValue(low))
                << " in every pixel: there is nothing to register it by (an empty or failed scan?)\n";
    }
    return false;
  }
  return true;
}

bool RegSetTransformInfo(kvrRegistrationStruct& reg) {
  if (!IsAffineKind(reg.iTransType)) return ReportUnsupportedKind(reg.iTransType);
  if (reg.imageTest.IsEmpty() || reg.imageRef.IsEmpty()) {
    std::cerr << "error: the target and the source image are needed to set up the transformation\n";
    return false;
  }
  if (!RegImagesOfOneDimension(reg)) return false;
  const int kind = reg.iPreType;
  const bool units = kind >= 0 && kind <= 99;
  if (kind < 0 || (units && kind % 10 > 3)) {
    std::cerr << "error: unknown iPreType " << kind
              << ": -pre takes 0 to 99, the units digit 0 (a transformation file), 1 (identity), 2 (image centres) "
                 "or 3 (intensity centres), the tens digit the rotation centre\n";
    return false;
  }

  kvrTransformAffine* t = new kvrTransformAffine();
  reg.ReplaceTransformInMetrics(reg.pTransform, t);
  delete reg.pTransform;
  reg.pTransform = t;
  t->SetImage(&reg.imageTest, &reg.imageRef);
  t->SetTransformIdentity();

  if (kind == 0) {
    if (reg.strPreTransformFile.empty() || !t->SetTransformFromFile(reg.strPreTransformFile.c_str())) {
      std::cerr << "error: read transform file " << reg.strPreTransformFile << " fail \n";
      return false;
    }
    if (reg.bMultiSlice && !reg.bMultiSliceFFD && !reg.ChangeTestImagesNOR_RefImage_Trans(true, "pretransform")) {
      std::cerr << "error: the pre-transformation cannot be turned into the multi-slice frame\n";
      return false;
    }
    if (glbVerboseOutput > 0) std::cout << "success: Load in pre-transformation " << reg.strPreTransformFile << "\n";
    if (glbVerboseOutput > 1) std::cout << "debug: \n " << t->GetPrintString();
  }

  float* c = reg.fPreRotationCentre;
  if (units) {
    switch (kind % 10) {
      case 0:
        Say("success: PRE - Transformation is NO set or set from loaded file \n");
        break;
      case 1:
        t->SetTransformIdentity();
        Say("success: PRE - Transformation is IDENTITY \n");
        break;
      case 2:
        t->SetTransformAlignByCentre(2);
        Say("success: PRE - Transformation is to align image centres \n");
        break;
      default:
        t->SetTransformAlignByCentre(3);
        Say("success: PRE - Transformation is to align image gray centres\n");
        break;
    }
    PreAlignmentCentre(reg, *t, kind, c);
  } else if (kind == 100 && reg.bCBPlusFour) {
    CBPlusFourAlignment(reg, c);
  }
  // A file read about its own centre with nothing to add is the map it
  // holds, as read: composing it again from its parameters would give the
  // matrix of another writer (kvralign's, a plain matrix) back rounded in its
  // last bits, so that -Reg 0 wrote another image than the run that wrote it.
  if (kind == 0 && NothingToCompose(reg, *t, c)) return true;
  t->SetCenter(c);

  // The explicit values compose with what the alignment (or the file) gave.
  // Every entry is composed, so the in-plane rotation of a 2-D transformation
  // read from a file is kept.
  float s[4], tr[4], r[4];
  t->GetScalingValue(s);
  t->GetTranslationValue(tr);
  t->GetRotationValue(r);
  for (int j = 0; j < 4; ++j) {
    s[j] *= reg.fPreScaling[j];
    tr[j] += reg.fPreTranslation[j];
    r[j] += reg.fPreRotation[j];
  }
  t->SetScaling(s);
  t->SetTranslation(tr);
  t->SetRotation(r);
  if (!t->UpdateAffineParameterAndMatrix()) {
    std::cerr << "error: the pre-alignment gives a singular transformation\n";
    return false;
  }
  return true;
}

bool RegSetDifferentialInfo(kvrRegistrationStruct& reg) {
  if (!IsAffineKind(reg.iTransType)) return ReportUnsupportedKind(reg.iTransType);
  if (dynamic_cast<kvrTransformAffine*>(reg.pTransform) == nullptr) {
    std::cerr << "error: no affine transformation to take the differential steps from\n";
    return false;
  }
  reg.pTransform->CloneTo(reg.pTransformDifferential);
  kvrTransformAffine* d = dynamic_cast<kvrTransformAffine*>(reg.pTransformDifferential);
  if (d == nullptr) {
    std::cerr << "error: the differential steps cannot be set up\n";
    return false;
  }
  const int level = kvrRegistrationStruct::IsValidLevel(reg.iCurrentRegistration) ? reg.iCurrentRegistration : 0;
  // The steps are measured against the target as read, at every level (the
  // working target may hold an earlier level's resampling of it).
  // The translation steps are in the target's length unit (kvr::LengthUnitMm:
  // mm on images of ordinary voxels), as the rotation's are in degrees.
  const float unit = kvr::LengthUnitMm(*PristineTarget(reg).GetImageInfo());
  float translation[4];
  for (int a = 0; a < 4; ++a) translation[a] = reg.fDiffStepTranslation[a] * unit;
  d->InitialGradientDifferentialStep(PristineTarget(reg).GetImageInfo(), d, translation,
                                     reg.fDiffStepRotation, reg.fDiffStepScaling, reg.fDiffStepSkew,
                                     reg.fStepLength[level]);
  const float zero[4] = {0, 0, 0, 0};
  switch (reg.iTransType) {
    case 0:
      d->SetScaling(zero);
      d->SetSkewzx(zero);
      d->SetSkewxy(zero);
      d->SetSkewyz(zero);
      Say("success: rigid transformation registration \n");
      break;
    case 1:
      d->SetSkewzx(zero);
      d->SetSkewxy(zero);
      d->SetSkewyz(zero);
      Say("success: rigid plus scaling transforamtion registration \n");
      break;
    case 2:
      Say("success: fully affine transforamtion registration \n");
      break;
    default:
      d->SetScaling(zero);
      Say("success: rigid plus skew transforamtion registration \n");
      break;
  }
  Say("success: set differential step object \n");
  return true;
}

void RegSetInfluence2D(kvrTransformAffine* affine) {
  if (affine == nullptr) return;
  float v[4];
  affine->GetRotationValue(v);
  v[0] = v[1] = 0.0f;
  affine->SetRotation(v);
  affine->GetTranslationValue(v);
  v[2] = 0.0f;
  affine->SetTranslation(v);
  affine->GetScalingValue(v);
  v[2] = v[3] = 0.0f;
  affine->SetScaling(v);
  // The x-y skews shear within the plane and stay free; the other two pairs
  // would tilt the plane.
  const float zero[2] = {0, 0};
  affine->SetSkewyz(zero);
  affine->SetSkewzx(zero);
}

bool RegSet2DInflucence(int kind, int dimension, kvrTransformBase*& /*first*/, kvrTransformBase*& second,
                        kvrTransformBase*& third) {
  if (dimension != 2) return true;
  if (IsAffineKind(kind)) {
    kvrTransformAffine* a = dynamic_cast<kvrTransformAffine*>(second);
    kvrTransformAffine* b = dynamic_cast<kvrTransformAffine*>(third);
    if (a == nullptr || b == nullptr) {
      std::cerr << "error: the differential of kind " << kind << " is not an affine transformation\n";
      return false;
    }
    RegSetInfluence2D(a);
    RegSetInfluence2D(b);
    return true;
  }
  if (kind == 3) {
    kvrTransformFFDBase* b = dynamic_cast<kvrTransformFFDBase*>(third);
    kvrTransformFFDBase* a = dynamic_cast<kvrTransformFFDBase*>(second);
    if (a == nullptr || b == nullptr) {
      std::cerr << "error: the differential of kind 3 is not a free-form deformation\n";
      return false;
    }
    if (b->GetDimension() <= 2) return true;
    int nx = 1, ny = 1, nz = 1, nt = 1;
    b->GetCtrGridSize(nx, ny, nz, nt);
    const int da = a->GetDimension() < 3 ? a->GetDimension() : 3;
    for (int t = 0; t < nt; ++t)
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            // Only the first z-layer keeps in-plane offsets; no layer moves in z.
            const int from = z != 0 ? 0 : 2;
            ZeroComponents(b->GetCtrPntsWithCheck(x, y, z, t), from, 3);
            ZeroComponents(a->GetCtrPntsWithCheck(x, y, z, t), from < da ? from : da, da);
          }
    return true;
  }
  if (kind == 10) {
    kvrTransformMultipleAffines* a = dynamic_cast<kvrTransformMultipleAffines*>(second);
    kvrTransformMultipleAffines* b = dynamic_cast<kvrTransformMultipleAffines*>(third);
    if (a == nullptr || b == nullptr) {
      std::cerr << "error: the differential of kind 10 is not a locally affine transformation\n";
      return false;
    }
    RegSetInfluence2D(a);
    RegSetInfluence2D(b);
    const int n = b->GetNoLocalAffines();
    for (int i = 0; i < n; ++i) {
      if (i < a->GetNoLocalAffines()) RegSetInfluence2D(a->GetLocalAffines()[i]);
      RegSetInfluence2D(b->GetLocalAffines()[i]);
    }
    return true;
  }
  std::cerr << "error: unrecognized iTransType " << kind << "\n";
  return false;
}

void InactivateFFDBorders(kvrTransformFFD* ffd) {
  if (ffd == nullptr) return;
  int nx = 1, ny = 1, nz = 1, nt = 1;
  ffd->GetCtrGridSize(nx, ny, nz, nt);
  const int dim = ffd->GetDimension() < 3 ? ffd->GetDimension() : 3;
  for (int t = 0; t < nt; ++t) {
    for (int z : {0, nz - 1}) {
      const int from = nz > 4 ? 0 : 2;
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) ZeroComponents(ffd->GetCtrPntsWithCheck(x, y, z, t), from < dim ? from : dim, dim);
    }
    for (int z = 0; z < nz; ++z) {
      for (int x = 0; x < nx; ++x) {
        ZeroComponents(ffd->GetCtrPntsWithCheck(x, 0, z, t), 0, dim);
        ZeroComponents(ffd->GetCtrPntsWithCheck(x, ny - 1, z, t), 0, dim);
      }
      for (int y = 0; y < ny; ++y) {
        ZeroComponents(ffd->GetCtrPntsWithCheck(0, y, z, t), 0, dim);
        ZeroComponents(ffd->GetCtrPntsWithCheck(nx - 1, y, z, t), 0, dim);
      }
    }
  }
  Say("success: inactivate the border control points\n");
}

}  // namespace kvr
