#include "kvrImagePairRelation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "kvrSliceGeometry.h"
#include "kvrUtil.h"

namespace {

constexpr double kDegreesPerRadian = 57.295779513082320876798;
// Directions within this (radians) are one: the rounding of a float header.
constexpr double kDirectionTolerance = 1e-4;
// A picture of a slice's pixel count with a header of 1 x 1 mm is judged by
// its content where the spreads at the two sizes differ by this ratio or
// more, and taken on a size where its spread lies within this share of the
// way from that size's to the other's (JudgePictureSize).
constexpr double kPictureSizesToldApart = 1.25;
constexpr double kPictureSizeDecided = 0.35;

// "NAME " for an image read from the file NAME, "" for one made otherwise.
std::string NameAndSpace(const kvrImageInfo& info) {
  return info.strFileName.empty() ? std::string() : info.strFileName + " ";
}

std::string Sizes(const kvrImageInfo& info) {
  std::string out = std::to_string(info.iSize[0]);
  for (int a = 1; a < std::min(std::max(info.iDimension, 1), 4); ++a) out += " x " + std::to_string(info.iSize[a]);
  return out;
}

double ColumnLength(const kvrImageInfo& info, int c) { return kvrSliceGeometry::ColumnLength(info, c); }

bool IsSingleSlice(const kvrImageInfo& info) { return kvrSliceGeometry::IsSingleSlice(info); }

kvrImageInfo LaidFlat(const kvrImageInfo& info) { return kvrSliceGeometry::LaidFlat(info); }

// The world axis each of a single slice's two in-plane axes (laid flat)
// lies along, and its sign: +1 ... +3 for x, y, z, negative the other way; 0
// for an axis along none.
void InPlaneAxes(const kvrImageInfo& info, int* axes) {
  const kvrImageInfo laid = LaidFlat(info);
  for (int c = 0; c < 2; ++c) {
    axes[c] = 0;
    double largest = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double v = laid.fImageToWorldMatrix[r][c];
      if (std::fabs(v) > largest) {
        largest = std::fabs(v);
        axes[c] = v < 0.0 ? -(r + 1) : r + 1;
      }
    }
  }
}

// Whether the headers of two pictures lay them alike: each pixel axis
// along the same world axis the same way, and their centres together (to a
// thousandth of the smaller pixel and the rounding of a float header). The
// headers then relate the two as their pixel order does (centres together,
// millimetre onto millimetre), whatever their pixel sizes.
bool HeadersAlike(const kvrImageInfo& a, const kvrImageInfo& b) {
  int p[2], q[2];
  InPlaneAxes(a, p);
  InPlaneAxes(b, q);
  if (p[0] != q[0] || p[1] != q[1]) return false;
  double centre[2][3], smallest = 0.0;
  const kvrImageInfo* images[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    const kvrImageInfo& info = *images[k];
    for (int r = 0; r < 3; ++r) {
      centre[k][r] = info.fImageToWorldMatrix[r][3];
      for (int c = 0; c < 3 && c < std::max(info.iDimension, 2); ++c)
        centre[k][r] += info.fImageToWorldMatrix[r][c] * 0.5 * (std::max(info.iSize[c], 1) - 1);
    }
    const kvrImageInfo laid = LaidFlat(info);
    for (int c = 0; c < 2; ++c) {
      const double size = ColumnLength(laid, c);
      smallest = k == 0 && c == 0 ? size : std::min(smallest, size);
    }
  }
  double apart = 0.0, far = 0.0;
  for (int r = 0; r < 3; ++r) {
    apart += (centre[0][r] - centre[1][r]) * (centre[0][r] - centre[1][r]);
    far = std::max({far, std::fabs(centre[0][r]), std::fabs(centre[1][r])});
  }
  return std::sqrt(apart) <= 1e-3 * smallest + 1e-6 * (1.0 + far);
}

std::string Number(double v, const char* format = "%.4g") { return kvr::FormatC(format, v); }

bool IsGiplFile(const std::string& name) { return kvr::str_get_lowercase(kvr::GetExtension(name)) == "gipl"; }

// The image's file name where a line of Python can quote it as it is; else a
// name for the user to fill in, of the file's own format.
std::string QuotableName(const kvrImageInfo& info) {
  const std::string& name = info.strFileName;
  if (kvr::QuotableInPrintedLine(name)) return name;
  return IsGiplFile(name) ? "FILE.gipl" : "FILE.nii.gz";
}

// A file read into a line of Python that rewrites it with nibabel: the
// statements that read it (`read`), then the expression of its voxels as
// stored, or of the voxel-to-world matrix by which this library places it
// (`value`). nibabel reads no GIPL file: its voxels are read by numpy behind
// the 256-byte header, in the byte order of its magic number and the type of
// its type code, x fastest; its placement is this library's, written out.
struct PythonRead {
  std::string read, value;
};

PythonRead PythonVoxels(const kvrImageInfo& info, const std::string& name, const char* var) {
  if (!IsGiplFile(name))
    return {std::string(var) + " = nib.load('" + name + "'); ", "np.asanyarray(" + std::string(var) + ".dataobj)"};
  const int axes = info.iDimension >= 4 && info.iSize[3] > 1 ? 4 : 3;
  std::string count, shape;
  for (int a = axes - 1; a >= 0; --a) {
    count += std::to_string(info.iSize[a]) + (a > 0 ? " * " : "");
    shape += std::to_string(info.iSize[a]) + (a > 0 ? ", " : "");
  }
  return {"b = open('" + name +
              "', 'rb').read(); e = '>' if b[252:256] in (bytes.fromhex('2ae389b8'), bytes.fromhex('efffe9b0')) "
              "else '<'; " + var + " = np.frombuffer(b, e + {1: 'u1', 7: 'i1', 8: 'u1', 15: 'i2', 16: 'u2', 31: "
              "'u4', 32: 'i4', 64: 'f4', 65: 'f8'}[int(np.frombuffer(b, e + 'u2', 1, 8)[0])], " + count +
              ", 256); ",
          std::string(var) + ".reshape((" + shape + ")).T"};
}

PythonRead PythonPlacement(const kvrImageInfo& info, const std::string& name, const char* var) {
  if (!IsGiplFile(name)) return {std::string(var) + " = nib.load('" + name + "'); ", std::string(var) + ".affine"};
  std::string rows;
  for (int r = 0; r < 4; ++r) {
    rows += r == 0 ? "[" : ", [";
    for (int c = 0; c < 4; ++c)
      rows += (c == 0 ? "" : ", ") + Number(r == 3 ? (c == 3 ? 1.0 : 0.0) : info.fImageToWorldMatrix[r][c], "%.9g");
    rows += "]";
  }
  return {std::string(var) + " = np.array([" + rows + "]); ", var};
}

// NIfTI-1 intent codes of values that are vectors (the channels of a colour
// picture among them).
constexpr int kIntentVector = 1007, kIntentRgb = 2003, kIntentRgba = 2004;

// What the file of a 3-D image with no placement, of 3 or 4 voxels along its
// first or last axis and at least 8 along the others, says that axis holds:
// the channels of a colour picture, the slices of a slab, or either.
struct ShortAxis {
  enum What { kNone, kSlab, kColour, kEither } what = kNone;
  int axis = -1;          // the grid axis of 3 or 4 voxels
  double spacing = 0.0;   // mm between its voxels (0 or unset in the file reads as 1)
  bool eightBit = false;  // the file stores 8-bit values
  bool intent = false;    // its NIfTI-1 intent names vectors
};

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b)); }

// A converter writes a colour picture's channels as an axis spaced 1 mm (0
// or unset reads as 1), or as its pixels are; a slab's slices lie as far
// apart as it was cut, which its pixel size rarely is. Where the spacing
// cannot tell, 8-bit values are a colour picture's; any other type a slab's
// as well. A vector intent says channels, a dim_info slice axis slices,
// whatever the spacing.
ShortAxis ReadShortAxis(const kvrImageInfo& info) {
  ShortAxis out;
  const int* n = info.iSize;
  if (info.iDimension != 3 || n[3] > 1 || !kvrSliceGeometry::NoPlacement(info)) return out;
  for (int a : {0, 2}) {
    const int b = a == 0 ? 1 : 0, c = a == 2 ? 1 : 2;
    if (!((n[a] == 3 || n[a] == 4) && n[b] >= 8 && n[c] >= 8)) continue;
    out.axis = a;
    out.spacing = ColumnLength(info, a);
    const kvrImageInfo::FileValues& file = info.stFileValues;
    out.eightBit = file.dataType == KVR_TYPE_U_CHAR || file.dataType == KVR_TYPE_CHAR;
    out.intent = file.intentCode == kIntentVector || file.intentCode == kIntentRgb || file.intentCode == kIntentRgba;
    const bool channelSpacing =
        Near(out.spacing, 1.0) || Near(out.spacing, ColumnLength(info, b)) || Near(out.spacing, ColumnLength(info, c));
    if (out.intent)
      out.what = ShortAxis::kColour;
    else if (file.sliceAxis == a || !channelSpacing)
      out.what = ShortAxis::kSlab;
    else
      out.what = out.eightBit ? ShortAxis::kColour : ShortAxis::kEither;
    return out;
  }
  return out;
}

// For a slab with no placement (ReadShortAxis: kSlab) beside a single
// slice or picture: how the slab's two axes across its slices lie against
// the slice's (laid flat), "" where they run alike (within 45 degrees,
// unmirrored). The headers then relate the two turned or mirrored, or the
// slice across the slab's slices (its plane more than 45 degrees from
// theirs: a slab stored 3 x N x M beside an axial slice), though the slab
// places its pixels nowhere: no search undoes a mirror, nor reaches a half
// turn, and a slice across a slab shares only a strip with it.
std::string SlabAxesAgainst(const kvrImageInfo& slab, int shortAxis, const kvrImageInfo& slice) {
  const int b = shortAxis == 0 ? 1 : 0, c = shortAxis == 0 ? 2 : 1;
  const kvrImageInfo flat = kvrSliceGeometry::LaidFlat(slice);
  double u[2][3], p[3][3];
  for (int r = 0; r < 3; ++r) {
    u[0][r] = slab.fImageToWorldMatrix[r][b] / ColumnLength(slab, b);
    u[1][r] = slab.fImageToWorldMatrix[r][c] / ColumnLength(slab, c);
    for (int k = 0; k < 2; ++k) p[k][r] = flat.fImageToWorldMatrix[r][k] / ColumnLength(flat, k);
  }
  p[2][0] = p[0][1] * p[1][2] - p[0][2] * p[1][1];
  p[2][1] = p[0][2] * p[1][0] - p[0][0] * p[1][2];
  p[2][2] = p[0][0] * p[1][1] - p[0][1] * p[1][0];
  const auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  double n[3] = {u[0][1] * u[1][2] - u[0][2] * u[1][1], u[0][2] * u[1][0] - u[0][0] * u[1][2],
                 u[0][0] * u[1][1] - u[0][1] * u[1][0]};
  const double across = std::fabs(dot(n, p[2])) / std::sqrt(dot(n, n) * dot(p[2], p[2]));
  if (!(across > std::sqrt(0.5)))
    return "across the slab's slices (at " + Number(std::acos(std::min(1.0, across)) * kDegreesPerRadian, "%.3g") +
           " degrees to them)";
  const double m[2][2] = {{dot(u[0], p[0]), dot(u[0], p[1])}, {dot(u[1], p[0]), dot(u[1], p[1])}};
  if (m[0][0] * m[1][1] - m[0][1] * m[1][0] < 0.0) return "mirrored";
  const double degrees = std::atan2(m[0][1], m[0][0]) * kDegreesPerRadian;
  if (std::fabs(degrees) <= 45.0) return "";
  return "turned by " + Number(std::fabs(degrees), "%.3g") + " degrees";
}

// Why a header places its image nowhere (kvrSliceGeometry::NoPlacement).
std::string NoPlacementWords(const kvrImageInfo& info) {
  if (kvrSliceGeometry::FormCodesZero(info)) return "qform and sform codes 0, laid along -x";
  if (info.bGiplWithoutMatrix) return "a GIPL file without an orientation matrix";
  return "its axes along the world's, its first voxel at the origin";
}

}  // namespace

kvrImagePairRelation::kvrImagePairRelation(const kvrImageInfo& target, const kvrImageInfo& source) {
  m_Info[0] = target;
  m_Info[1] = source;
  m_Kinds[0] = KindOf(target);
  m_Kinds[1] = KindOf(source);
  m_Relation = InPixelOrder(target, source) ? Relation::kPixelOrder : Relation::kByHeaders;
  m_bDecided = true;
  TakePictureSpacing();
}

kvrImagePairRelation::kvrImagePairRelation(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source)
    : kvrImagePairRelation(*target.GetImageInfo(), *source.GetImageInfo()) {
  if (target.IsEmpty() || source.IsEmpty()) {
    *this = kvrImagePairRelation();
    return;
  }
  JudgePictureSize(target, source);
}

double kvrImagePairRelation::ContentSpread(const short* pixels, const int n[2], const double size[2]) {
  if (pixels == nullptr || n[0] < 1 || n[1] < 1) return 0.0;
  const std::int64_t count = static_cast<std::int64_t>(n[0]) * n[1];
  double mean = 0.0;
  for (std::int64_t k = 0; k < count; ++k) mean += pixels[k];
  mean /= static_cast<double>(count);
  double sum[2] = {0.0, 0.0}, squares[2] = {0.0, 0.0}, above = 0.0;
  for (int j = 0; j < n[1]; ++j)
    for (int i = 0; i < n[0]; ++i) {
      if (!(pixels[static_cast<std::int64_t>(j) * n[0] + i] > mean)) continue;
      above += 1.0;
      sum[0] += i;
      sum[1] += j;
      squares[0] += static_cast<double>(i) * i;
      squares[1] += static_cast<double>(j) * j;
    }
  if (above < 1.0) return 0.0;
  double spread = 0.0;
  for (int c = 0; c < 2; ++c) {
    const double m = sum[c] / above;
    spread += std::max(0.0, squares[c] / above - m * m) * size[c] * size[c];
  }
  return std::sqrt(spread);
}

// A picture of the slice's pixel count with a header of 1 x 1 mm is an
// export of the slice (its field at the slice's pixel size), or a picture
// of 1 mm pixels that happens to hold as many (a part of the field, or
// another one): the header cannot tell. The content can, where the two
// sizes lie far enough apart: a head spreads over as many millimetres in
// the picture as in the slice at the size that is right, whatever it is
// turned or moved by. Where the spread at neither size is clearly nearer
// the slice's, the run is refused rather than guessed.
void kvrImagePairRelation::JudgePictureSize(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  m_PictureSize = PictureSize::kUnjudged;
  if (!m_bPictureResized || m_iPicture < 0) return;
  const kvrImageDataT<short>& picture = m_iPicture == 0 ? target : source;
  const kvrImageDataT<short>& slice = m_iPicture == 0 ? source : target;
  // Laid flat, a single slice keeps its pixels in their order.
  const kvrImageInfo laidPicture = LaidFlat(m_Info[m_iPicture]);
  const kvrImageInfo laidSlice = LaidFlat(m_Info[1 - m_iPicture]);
  const int n[2] = {laidPicture.iSize[0], laidPicture.iSize[1]};
  const std::int64_t count = static_cast<std::int64_t>(n[0]) * n[1];
  if (picture.GetNumberOfPixels() != count || slice.GetNumberOfPixels() != count) return;
  const double header[2] = {ColumnLength(laidPicture, 0), ColumnLength(laidPicture, 1)};
  const double sliceSize[2] = {ColumnLength(laidSlice, 0), ColumnLength(laidSlice, 1)};
  m_dSpread[0] = ContentSpread(picture.GetImageData(), n, m_dPictureSpacing);
  m_dSpread[1] = ContentSpread(picture.GetImageData(), n, header);
  m_dSpread[2] = ContentSpread(slice.GetImageData(), n, sliceSize);
  if (!(m_dSpread[0] > 0.0 && m_dSpread[1] > 0.0 && m_dSpread[2] > 0.0)) return;
  // How far each size leaves the picture's spread from the slice's (log of
  // the ratio); sizes closer than a quarter are not told apart by content
  // (an export's spread differs from its slice's by a few per cent).
  const double atSlice = std::log(m_dSpread[0] / m_dSpread[2]);
  const double atHeader = std::log(m_dSpread[1] / m_dSpread[2]);
  const double apart = atSlice - atHeader;
  if (!(std::fabs(apart) >= std::log(kPictureSizesToldApart))) return;
  // Where the picture's spread lies between the two sizes': 0 at the
  // slice's size, 1 at its header's.
  const double towardsHeader = atSlice / apart;
  if (towardsHeader < kPictureSizeDecided) {
    m_PictureSize = PictureSize::kExport;
  } else if (towardsHeader > 1.0 - kPictureSizeDecided) {
    m_PictureSize = PictureSize::kHeader;
    m_bPictureResized = false;
    for (int c = 0; c < 2; ++c) m_dPictureSpacing[c] = header[c];
  } else {
    m_PictureSize = PictureSize::kUndecided;
  }
}

bool kvrImagePairRelation::IsPicture(const kvrImageInfo& info) {
  // Judged on the header as stored: a slice on its side with no placement
  // (a picture saved with a leading axis of one) is laid flat after.
  return IsSingleSlice(LaidFlat(info)) && kvrSliceGeometry::NoPlacement(info);
}

std::string kvrImagePairRelation::TakenAsPlaced(const kvrImageInfo& info) {
  if (!IsSingleSlice(LaidFlat(info)) || IsPicture(info)) return "";
  const auto& m = info.fImageToWorldMatrix;
  // The grid axes a picture's header lays along the world's in their order:
  // a 2-D image's two, a 3-D image's three.
  const int axes = info.iDimension == 2 ? 2 : 3;
  std::string why;
  if (!kvrSliceGeometry::AlongTheWorldsAxes(info, axes)) {
    // Each axis as a unit direction, its rounding noise shown as 0.
    std::string directions;
    for (int c = 0; c < axes; ++c) {
      const double size = ColumnLength(info, c);
      double d[3];
      for (int r = 0; r < 3; ++r) {
        d[r] = size > 0.0 ? m[r][c] / size : 0.0;
        if (std::fabs(d[r]) < 1e-6) d[r] = 0.0;
      }
      directions += (c == 0 ? "" : c + 1 == axes ? " and " : ", ") +
                    kvr::FormatC("(%.3g, %.3g, %.3g)", d[0], d[1], d[2]);
    }
    why = "lays its axes along " + directions + (axes == 2 ? ", not the world's x and y" : ", not the world's x, y and z in their order");
  }
  double o[3];
  for (int r = 0; r < 3; ++r) o[r] = std::fabs(m[r][3]) < 1e-6 ? 0.0 : m[r][3];
  const std::string origin = kvr::FormatC("puts its first pixel at (%.4g, %.4g, %.4g) mm", o[0], o[1], o[2]);
  why = why.empty() ? origin : why + " and " + origin;
  const std::string what = info.iDimension == 2 ? "a 2-D image" : "a single slice stored " + Sizes(info);
  const std::string none = info.strFileType == "gipl" ? "or no orientation matrix (all zero)" : "or qform and sform codes 0";
  return what + " whose header " + why +
         ", so it is taken as placed there; to register it as a picture (pixel onto pixel) give it a header with "
         "no placement: the identity up to its pixel sizes with its first pixel at the origin, " + none;
}

bool kvrImagePairRelation::IsPlacedSlice(const kvrImageInfo& info) {
  return IsSingleSlice(LaidFlat(info)) && !IsPicture(info);
}

bool kvrImagePairRelation::IsUnplacedSlab(const kvrImageInfo& info) {
  if (!kvrSliceGeometry::NoPlacement(info) || KindOf(info) != Kind::kVolume) return false;
  // Thin against its field, or 3 or 4 slices its file says are slices (not
  // a colour picture's channels).
  kvrSliceGeometry::Slab slab;
  const ShortAxis shortAxis = ReadShortAxis(info);
  return (kvrSliceGeometry::IsSlab(info, &slab) && slab.axis == 2) ||
         (shortAxis.what == ShortAxis::kSlab && shortAxis.axis == 2);
}

bool kvrImagePairRelation::SlabTargetBesideASlice() const {
  return m_bDecided && IsUnplacedSlab(m_Info[0]) && IsSingleSlice(LaidFlat(m_Info[1])) &&
         (m_Kinds[1] == Kind::kSlice || m_Kinds[1] == Kind::kPicture);
}

bool kvrImagePairRelation::MiddlePlane(const kvrImageDataT<short>& slab, kvrImageDataT<short>* plane) {
  const kvrImageInfo& info = *slab.GetImageInfo();
  const int* n = info.iSize;
  if (plane == nullptr || slab.IsEmpty() || info.iDimension != 3 || n[2] < 2 || n[3] != 1) return false;
  kvrImageInfo flat = info;
  flat.iSize[2] = 1;
  // Slices a and b (the same for an odd count), half way between them.
  const int a = (n[2] - 1) / 2, b = n[2] / 2;
  const double half = 0.5 * (a + b);
  for (int r = 0; r < 3; ++r) flat.fImageToWorldMatrix[r][3] += static_cast<float>(half * info.fImageToWorldMatrix[r][2]);
  flat.UpdateOrientationInfo(3);
  kvrImageDataT<short> out;
  if (!out.NewImage(&flat)) return false;
  out.SetImageInfo(&flat);
  const short* in = slab.GetImageData();
  short* to = out.GetImageData();
  const std::int64_t area = static_cast<std::int64_t>(n[0]) * n[1];
  for (std::int64_t p = 0; p < area; ++p) {
    const double mean = 0.5 * (static_cast<double>(in[a * area + p]) + in[b * area + p]);
    to[p] = static_cast<short>(std::lround(mean));
  }
  *plane = out;
  return true;
}

bool kvrImagePairRelation::InPixelOrder(const kvrImageInfo& a, const kvrImageInfo& b) {
  // A slab that places its slices nowhere beside a single slice: in the
  // slice's pixel order, as a picture is.
  const bool sliceA = IsSingleSlice(LaidFlat(a)), sliceB = IsSingleSlice(LaidFlat(b));
  if ((sliceA && IsUnplacedSlab(b)) || (sliceB && IsUnplacedSlab(a))) return true;
  if (!sliceA || !sliceB) return false;
  const bool pa = IsPicture(a), pb = IsPicture(b);
  // Two pictures whose headers lay them alike (the README's pair) relate by
  // their headers, which then take each pixel where the pixel order does;
  // any other two (one mirrored or turned against the other, a picture of
  // codes 0, read along -x, beside one of an identity header; another
  // extent, or its first pixel half a pixel off) are taken pixel onto pixel,
  // centres together, as a picture beside a slice is.
  return pa != pb || (pa && pb && !HeadersAlike(a, b));
}

kvrImagePairRelation::Kind kvrImagePairRelation::KindOf(const kvrImageInfo& info) {
  const int* n = info.iSize;
  const int dimension = info.iDimension;
  const ShortAxis::What shortAxis = ReadShortAxis(info).what;
  if (shortAxis == ShortAxis::kColour || shortAxis == ShortAxis::kEither) return Kind::kColourPicture;
  int ones = 0;
  for (int a = 0; a < 3; ++a)
    if (a >= dimension || n[a] == 1) ++ones;
  if (ones >= 2 && dimension >= 1 && dimension <= 4 && (dimension < 4 || n[3] <= 1)) {
    // A line: one axis of more than one voxel.
    int lines = 0;
    for (int a = 0; a < 3 && a < dimension; ++a) lines += n[a] > 1 ? 1 : 0;
    if (lines == 1) return Kind::kProfile;
  }
  if (IsSingleSlice(LaidFlat(info)))
    return IsPicture(info) ? Kind::kPicture : Kind::kSlice;
  return Kind::kVolume;
}

const char* kvrImagePairRelation::KindName(Kind kind) {
  switch (kind) {
    case Kind::kSlice: return "placed slice";
    case Kind::kPicture: return "picture";
    case Kind::kProfile: return "profile";
    case Kind::kColourPicture: return "colour picture";
    default: return "volume";
  }
}

void kvrImagePairRelation::TakePictureSpacing() {
  m_iPicture = -1;
  m_bPictureResized = false;
  if (m_Relation != Relation::kPixelOrder) return;
  // Two pictures: each on its own pixel size.
  if (m_Kinds[0] == Kind::kPicture && m_Kinds[1] == Kind::kPicture) {
    m_dPictureSpacing[0] = m_dPictureSpacing[1] = 1.0;
    return;
  }
  // A slab with no placement beside a slice is the side taken in the
  // slice's pixel order, whatever the slice is.
  m_iPicture = IsUnplacedSlab(m_Info[0]) ? 0 : IsUnplacedSlab(m_Info[1]) ? 1 : m_Kinds[0] == Kind::kPicture ? 0 : 1;
  // Both laid flat: a picture on its side (1 x N x M, N x 1 x M) counts and
  // sizes its pixels along its two axes of more than one, as stored flat.
  const kvrImageInfo picture = LaidFlat(m_Info[m_iPicture]);
  const kvrImageInfo slice = LaidFlat(m_Info[1 - m_iPicture]);
  for (int c = 0; c < 2; ++c) m_dPictureSpacing[c] = ColumnLength(picture, c);
  // A picture of the slice's pixel count whose header gives no size (1 x 1
  // mm) is taken as an export of the slice: on its pixel size.
  const bool counts = picture.iSize[0] == slice.iSize[0] && picture.iSize[1] == slice.iSize[1];
  const bool unit = m_dPictureSpacing[0] == 1.0 && m_dPictureSpacing[1] == 1.0;
  if (!counts || !unit) return;
  for (int c = 0; c < 2; ++c) {
    const double size = ColumnLength(slice, c);
    if (!(size > 0.0) || !std::isfinite(size)) return;
  }
  for (int c = 0; c < 2; ++c) {
    const double size = ColumnLength(slice, c);
    if (std::fabs(size - m_dPictureSpacing[c]) > 1e-6 * size) m_bPictureResized = true;
    m_dPictureSpacing[c] = size;
  }
}

std::string kvrImagePairRelation::ColourOrSlabText(const kvrImageInfo& info) {
  const ShortAxis s = ReadShortAxis(info);
  if (s.axis < 0) return "";
  const int channels = info.iSize[s.axis];
  std::string text = "holds " + Sizes(info) + " voxels on the world's axes, with no placement: a colour picture (" +
                     std::to_string(channels) + " values a pixel stored as an axis of their own)? ";
  const std::string axis = s.axis == 0 ? "first" : "third";
  if (s.what == ShortAxis::kColour && s.intent) return text + "Its header's intent code names vectors.";
  text += "Its " + axis + " axis is " + Number(s.spacing) + " mm a voxel, as a converter spaces channels";
  if (s.what == ShortAxis::kColour) return text + ", and it holds 8-bit values, as colour pictures do.";
  return text + ", and a slab of " + std::to_string(channels) + " slices " + Number(s.spacing) +
         " mm apart may be stored so: its file does not tell which.";
}

std::string kvrImagePairRelation::SlabAdvice(const kvrImageInfo& info) {
  const ShortAxis s = ReadShortAxis(info);
  if (s.axis < 0) return "";
  const std::string name = QuotableName(info);
  const std::string slab = kvr::GetFileNameNoExtension(name) + "_slab.nii.gz";
  const std::string axis = std::to_string(s.axis);
  if (IsGiplFile(name)) {
    // A GIPL file names no slice axis, and nibabel reads none: its voxels
    // and the placement this library reads go into a NIfTI-1 file that
    // names it.
    const PythonRead voxels = PythonVoxels(info, name, "d");
    const PythonRead placement = PythonPlacement(info, name, "a");
    return "if it is a slab of " + std::to_string(info.iSize[s.axis]) + " slices, give it the distance between its "
           "slices (its " + (s.axis == 0 ? "first" : "third") + " pixel size) where that is neither 1 mm nor its "
           "pixel size, or its placement in the world, or write it as a NIfTI-1 file that names its slice axis: "
           "python3 -c \"import nibabel as nib, numpy as np; " + voxels.read + placement.read +
           "n = nib.Nifti1Image(" + voxels.value + ", " + placement.value + "); n.set_qform(" + placement.value +
           ", 1); n.set_sform(" + placement.value + ", 1); n.header.set_dim_info(slice=" + axis + "); nib.save(n, '" +
           slab + "')\"";
  }
  const std::string pixdim = s.axis == 0 ? "pixdim[1]" : "pixdim[3]";
  return "if it is a slab of " + std::to_string(info.iSize[s.axis]) + " slices, give it the distance between its "
         "slices (" + pixdim + ") where that is neither 1 mm nor its pixel size, or its placement in the world, or "
         "name its slice axis in its header: python3 -c \"import nibabel as nib; i = nib.load('" + name +
         "'); i.header.set_dim_info(slice=" + axis + "); nib.save(i, '" + slab + "')\"";
}

int kvrImagePairRelation::ColourAxis(const kvrImageInfo& info) {
  const ShortAxis s = ReadShortAxis(info);
  if (s.what == ShortAxis::kColour || s.what == ShortAxis::kEither) return s.axis;
  // A single slice of 3 or 4 frames: an RGB or RGBA array saved with an
  // axis of one for its slice (N x M x 1 x 3), as nibabel writes it.
  const int* n = info.iSize;
  if (info.iDimension != 4 || (n[3] != 3 && n[3] != 4)) return -1;
  int ones = 0, wide = 0;
  for (int a = 0; a < 3; ++a) {
    ones += n[a] == 1 ? 1 : 0;
    wide += n[a] >= 8 ? 1 : 0;
  }
  return ones == 1 && wide == 2 ? 3 : -1;
}

std::string kvrImagePairRelation::GreyPictureLine(const kvrImageInfo& info) {
  const int axis = ColourAxis(info);
  if (axis < 0) return "";
  const std::string name = QuotableName(info);
  const std::string out = kvr::GetFileNameNoExtension(name) + "_grey.nii.gz";
  // The channels' weighted sum (ITU-R 601 luma) over the first three, of the
  // voxels `d`; the channel axis kept as one voxel (a picture on its side
  // stays one) or, for frames, dropped.
  const std::string a = std::to_string(axis);
  std::string grey = "np.tensordot(np.moveaxis(np.asarray(d, np.float64), " + a +
                     ", 0)[:3], [0.299, 0.587, 0.114], ([0], [0]))";
  if (axis != 3) grey = "np.expand_dims(" + grey + ", " + a + ")";
  std::string line = "python3 -c \"import nibabel as nib, numpy as np; ";
  if (IsGiplFile(name)) {
    // nibabel reads no GIPL file: its voxels, and the placement this
    // library reads, into a NIfTI-1 file.
    const PythonRead voxels = PythonVoxels(info, name, "g");
    const PythonRead placement = PythonPlacement(info, name, "a");
    line += voxels.read + placement.read + "d = " + voxels.value + "; j = nib.Nifti1Image(np.float32(" + grey +
            "), " + placement.value + "); j.set_qform(" + placement.value + ", 1); j.set_sform(" + placement.value +
            ", 1)";
  } else {
    // The file's own header, its placement (or none) as it is.
    line += "i = nib.load('" + name + "'); d = np.asanyarray(i.dataobj); j = nib.Nifti1Image(np.float32(" + grey +
            "), None, i.header); j.set_data_dtype(np.float32); j.header.set_intent('none')";
  }
  return line + "; nib.save(j, '" + out + "')\"";
}

std::string kvrImagePairRelation::ColourFramesText(const kvrImageInfo& info) {
  if (ColourAxis(info) != 3) return "";
  const int channels = info.iSize[3];
  return "holds " + Sizes(info) + " voxels: a colour picture (" + std::to_string(channels) +
         " values a pixel along its fourth axis, as an RGB" + (channels == 4 ? "A" : "") +
         " array saved with an axis of one for its slice)? A registration compares one value a pixel: make it one "
         "value a pixel first (its grey values, or one of its channels; for " + std::to_string(channels) +
         " frames of a series, one frame) and register that: " + GreyPictureLine(info);
}

bool kvrImagePairRelation::KindsMeet() const {
  if (!m_bDecided) return true;
  static const char* const kRoles[2] = {"target", "source"};
  const auto flat = [](Kind k) { return k == Kind::kSlice || k == Kind::kPicture; };
  for (int i = 0; i < 2; ++i) {
    const int o = 1 - i;
    const kvrImageInfo& info = m_Info[i];
    if (m_Kinds[i] == Kind::kColourPicture && flat(m_Kinds[o])) {
      std::cerr << "error: the " << kRoles[i] << " image " << NameAndSpace(info) << ColourOrSlabText(info)
                << " The " << kRoles[o] << " image " << NameAndSpace(m_Info[o]) << "is a single "
                << (m_Kinds[o] == Kind::kPicture ? "2-D picture" : "slice")
                << ", and a registration compares one value a pixel: make the picture one channel first (its grey "
                   "values, or one of its channels) and register that: "
                << GreyPictureLine(info) << "; " << SlabAdvice(info) << "\n";
      return false;
    }
    // A slab with no placement beside a single slice: as the source it is
    // taken in the slice's pixel order; as the target its slices off the
    // middle one would meet no slice of the source, which holds one plane.
    const bool unplacedSlab = IsUnplacedSlab(info) && flat(m_Kinds[o]);
    if (unplacedSlab && i == 0 && !m_bSlabTargetByMiddlePlane) {
      const int middle = (info.iSize[2] - 1) / 2;
      std::cerr << "error: the target image " << NameAndSpace(info) << "is a slab of " << info.iSize[2]
                << " slices with no placement (" << NoPlacementWords(info) << ") and the source image "
                << NameAndSpace(m_Info[o])
                << "is a single slice: a registration compares every slice of the target with the source, and a "
                   "slice holds only its own plane; give the slab as the source (it is then taken in the slice's "
                   "pixel order), or register one slice of it as the target";
      const std::string name = QuotableName(info);
      if (!IsGiplFile(name))
        std::cerr << " (a picture, taken in the slice's pixel order): python3 -c \"import nibabel as nib, numpy as "
                     "np; i = nib.load('"
                  << name << "'); j = nib.Nifti1Image(np.asanyarray(i.dataobj)[:, :, [" << middle
                  << "]], None, i.header); nib.save(j, '" << kvr::GetFileNameNoExtension(name) << "_slice"
                  << middle << ".nii.gz')\"";
      std::cerr << "\n";
      return false;
    }
    const ShortAxis slab = ReadShortAxis(info);
    const std::string against = slab.what == ShortAxis::kSlab && flat(m_Kinds[o]) && !unplacedSlab
                                    ? SlabAxesAgainst(info, slab.axis, m_Info[o])
                                    : std::string();
    if (!against.empty()) {
      const std::string name = info.strFileName.empty() ? "SLAB.nii.gz" : info.strFileName;
      const std::string other = m_Info[o].strFileName.empty() ? "SLICE.nii.gz" : m_Info[o].strFileName;
      const bool storedFlat = m_Info[o].iDimension == 2 || m_Info[o].iSize[2] == 1;
      std::cerr << "error: the " << kRoles[i] << " image " << NameAndSpace(info) << "is a slab of "
                << info.iSize[slab.axis] << " slices with no placement (" << NoPlacementWords(info)
                << "), and the " << kRoles[o] << " image " << NameAndSpace(m_Info[o])
                << "is a single slice whose header lays "
                << (against.rfind("across", 0) == 0 ? "it " + against : "its axes " + against + " against the slab's")
                << ": the headers relate the two so, and no registration undoes that; if the "
                   "slab's slices are in the slice's pixel order, give the slab the slice's axes";
      const PythonRead voxels = PythonVoxels(info, name, "s");
      const PythonRead placement = PythonPlacement(m_Info[o], other, "t");
      if (storedFlat)
        std::cerr << ": python3 -c \"import nibabel as nib, numpy as np; " << voxels.read << placement.read
                  << "d = " << voxels.value << (slab.axis == 0 ? ".transpose(1, 2, 0)" : "") << "; a = "
                  << placement.value << ".copy(); a[:3, 2] *= " << Number(slab.spacing, "%.9g")
                  << " / np.linalg.norm(a[:3, 2]); n = nib.Nifti1Image(d, a); n.set_qform(a, 1); n.set_sform(a, 1); "
                     "n.header.set_dim_info(slice=2); nib.save(n, '"
                  << kvr::GetFileNameNoExtension(name) << "_placed.nii.gz')\"";
      std::cerr << "\n";
      return false;
    }
    if (m_Kinds[i] == Kind::kProfile && m_Kinds[o] != Kind::kProfile) {
      int length = 1;
      for (int a = 0; a < 3 && a < info.iDimension; ++a) length = std::max(length, info.iSize[a]);
      std::cerr << "error: the " << kRoles[i] << " image " << NameAndSpace(info) << "is a profile (one line of "
                << length << " pixels) and the " << kRoles[o] << " image " << NameAndSpace(m_Info[o]) << "is a "
                << (m_Kinds[o] == Kind::kVolume ? "volume" : "slice")
                << (i == 1 ? ": a sample of the target maps inside the source only on the source's line, so the two "
                             "do not overlap"
                           : ": the target's samples lie on its one line, and the map found would say nothing of the "
                             "plane around it")
                << "; register a profile onto a profile, or give the slice it was taken from as the " << kRoles[i]
                << "\n";
      return false;
    }
  }
  if (m_PictureSize == PictureSize::kUndecided) {
    std::cerr << "error: " << PictureSizeText() << ": neither size tells; give the picture its pixel size in its "
              << "header, and run on the file written. " << PictureSizeLines(true) << "\n";
    return false;
  }
  return true;
}

std::string kvrImagePairRelation::PictureSizeText() const {
  const int p = m_iPicture < 0 ? 1 : m_iPicture;
  static const char* const kRoles[2] = {"target", "source"};
  const kvrImageInfo laidPicture = LaidFlat(m_Info[p]);
  const kvrImageInfo laidSlice = LaidFlat(m_Info[1 - p]);
  const std::string size = Number(ColumnLength(laidSlice, 0)) + " x " + Number(ColumnLength(laidSlice, 1)) + " mm";
  return std::string("the ") + kRoles[p] + " image " + NameAndSpace(m_Info[p]) +
         "is a picture (a single slice with no placement) with a header of " + Number(ColumnLength(laidPicture, 0)) +
         " x " + Number(ColumnLength(laidPicture, 1)) + " mm pixels and as many pixels as the " + kRoles[1 - p] +
         " image " + NameAndSpace(m_Info[1 - p]) + "(" + std::to_string(laidPicture.iSize[0]) + " x " +
         std::to_string(laidPicture.iSize[1]) + "), whose pixels are " + size +
         ": an export of the slice at its pixel size, or a picture of pixels of its header's size? Its content "
         "spreads " + Number(m_dSpread[0], "%.3g") + " mm from its centre at " + size + " a pixel and " +
         Number(m_dSpread[1], "%.3g") + " mm at its header's size, the slice's " + Number(m_dSpread[2], "%.3g") + " mm";
}

std::string kvrImagePairRelation::PictureSizeLines(bool placed) const {
  const int p = m_iPicture < 0 ? 1 : m_iPicture;
  const kvrImageInfo& picture = m_Info[p];
  const kvrImageInfo& slice = m_Info[1 - p];
  const kvrImageInfo laidPicture = LaidFlat(picture);
  const kvrImageInfo laidSlice = LaidFlat(slice);
  const std::string name = QuotableName(picture);
  const std::string stem = kvr::GetFileNameNoExtension(name);
  const PythonRead voxels = PythonVoxels(picture, name, "i");
  // An export: the picture as stored, its header the identity up to the
  // slice's pixel sizes along its axes of more than one pixel (still a
  // picture, now of the slice's pixel size).
  std::string zooms;
  for (int a = 0, c = 0; a < 3; ++a) {
    const bool along = a < picture.iDimension && picture.iSize[a] > 1 && c < 2;
    zooms += Number(along ? ColumnLength(laidSlice, c++) : 1.0, "%.9g") + ", ";
  }
  std::string text = "For an export of the slice: python3 -c \"import nibabel as nib, numpy as np; " + voxels.read +
                     "a = np.diag([" + zooms + "1]); n = nib.Nifti1Image(" + voxels.value +
                     ", a); n.set_qform(a, 1); n.set_sform(a, 1); nib.save(n, '" + stem + "_slicepx.nii.gz')\"";
  if (!placed) return text;
  // Pixels of the header's size: the slice's placement, its in-plane axes
  // of the picture's pixel size, the two centres together (a placed slice,
  // related to the slice by the headers).
  int n[3] = {1, 1, 1};
  for (int a = 0; a < 3 && a < slice.iDimension; ++a) n[a] = std::max(1, slice.iSize[a]);
  double m[3][4];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = slice.fImageToWorldMatrix[r][c];
  double centre[3];
  for (int r = 0; r < 3; ++r) {
    centre[r] = m[r][3];
    for (int c = 0; c < 3; ++c) centre[r] += m[r][c] * 0.5 * (n[c] - 1);
  }
  for (int a = 0, c = 0; a < 3; ++a) {
    if (n[a] < 2 || c > 1) continue;
    const double scale = ColumnLength(laidPicture, c) / ColumnLength(laidSlice, c);
    ++c;
    for (int r = 0; r < 3; ++r) m[r][a] *= scale;
  }
  for (int r = 0; r < 3; ++r) {
    m[r][3] = centre[r];
    for (int c = 0; c < 3; ++c) m[r][3] -= m[r][c] * 0.5 * (n[c] - 1);
  }
  std::string rows, shape;
  for (int r = 0; r < 4; ++r) {
    rows += r == 0 ? "[" : ", [";
    for (int c = 0; c < 4; ++c) rows += (c == 0 ? "" : ", ") + Number(r == 3 ? (c == 3 ? 1.0 : 0.0) : m[r][c] + 0.0, "%.9g");
    rows += "]";
  }
  for (int a = 0; a < 3; ++a) shape += (a ? ", " : "") + std::to_string(n[a]);
  text += "; for pixels of the header's size, the slice's placement with those pixels, centred on the slice's "
          "centre: python3 -c \"import nibabel as nib, numpy as np; " + voxels.read + "a = np.array([" + rows +
          "]); n = nib.Nifti1Image(" + voxels.value + ".reshape((" + shape +
          ")), a); n.set_qform(a, 1); n.set_sform(a, 1); nib.save(n, '" + stem + "_placed.nii.gz')\"";
  return text;
}

bool kvrImagePairRelation::KindsMeet(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source) {
  return kvrImagePairRelation(target, source).KindsMeet();
}

namespace {

// The world axis (0 x, 1 y, 2 z) each spatial grid axis of a volume's header
// lies nearest; false when a column has no length or two share an axis.
bool NearestWorldAxes(const kvrImageInfo& info, int along[3]) {
  bool taken[3] = {false, false, false};
  for (int c = 0; c < 3; ++c) {
    along[c] = -1;
    double largest = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double v = std::fabs(static_cast<double>(info.fImageToWorldMatrix[r][c]));
      if (v > largest) {
        largest = v;
        along[c] = r;
      }
    }
    if (along[c] < 0 || !std::isfinite(largest) || taken[along[c]]) return false;
    taken[along[c]] = true;
  }
  return true;
}

// Why a volume's header places it nowhere of its own, so that its grid is
// taken along the world's axes in its stored order: the file says so
// (kvrSliceGeometry::WrittenWithoutPlacement), or its axes lie along the
// world's in their order (each of either sign) with its first voxel, or its
// grid's centre, within half a voxel of the origin (what a converter writes
// for a file without a placement: nibabel's for an Analyze 7.5 pair centres
// the grid); "" for a header that places the volume.
std::string WithoutPlacementOfItsOwn(const kvrImageInfo& info) {
  if (kvrSliceGeometry::FormCodesZero(info)) return "qform and sform codes 0";
  if (info.bGiplWithoutMatrix) return "a GIPL file without an orientation matrix";
  if (!kvrSliceGeometry::AlongTheWorldsAxes(info, 3)) return "";
  if (kvrSliceGeometry::NoPlacement(info)) return "its axes along the world's, its first voxel at the origin";
  for (int r = 0; r < 3; ++r) {
    const double centre = info.fImageToWorldMatrix[r][3] + info.fImageToWorldMatrix[r][r] * 0.5 * (info.iSize[r] - 1);
    const double half = 0.5 * ColumnLength(info, r);
    if (!(std::fabs(centre) <= half + 1e-6 * half + 1e-6)) return "";
  }
  return "its axes along the world's, its grid centred at the origin";
}

// The inverse of a homogeneous map (last row 0 0 0 1); false when its
// linear part is singular.
bool InvertHomogeneous(const double m[4][4], double out[4][4]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || det == 0.0) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  for (int r = 0; r < 3; ++r) {
    out[r][3] = 0.0;
    for (int k = 0; k < 3; ++k) out[r][3] -= out[r][k] * m[k][3];
  }
  out[3][0] = out[3][1] = out[3][2] = 0.0;
  out[3][3] = 1.0;
  return true;
}

// "x, z, y": the world axes of `along`.
std::string WorldAxesNamed(const int along[3]) {
  static const char* const kNames[3] = {"x", "y", "z"};
  return std::string(kNames[along[0]]) + ", " + kNames[along[1]] + ", " + kNames[along[2]];
}

}  // namespace

bool kvrImagePairRelation::GridTurnedByLostPlacement(TurnedGrid& out) const {
  if (!m_bDecided || m_Kinds[0] != Kind::kVolume || m_Kinds[1] != Kind::kVolume) return false;
  int along[2][3];
  for (int i = 0; i < 2; ++i) {
    const kvrImageInfo& info = m_Info[i];
    kvrSliceGeometry::Slab slab;
    if (info.iDimension < 3 || kvrSliceGeometry::IsSlab(info, &slab) || !NearestWorldAxes(info, along[i])) return false;
  }
  // The volume without a placement of its own beside one placed with its
  // grid axes along the world's in another order.
  const std::string why[2] = {WithoutPlacementOfItsOwn(m_Info[0]), WithoutPlacementOfItsOwn(m_Info[1])};
  const int u = !why[0].empty() && why[1].empty() ? 0 : why[0].empty() && !why[1].empty() ? 1 : -1;
  if (u < 0) return false;
  const int p = 1 - u;
  if (along[p][0] == 0 && along[p][1] == 1 && along[p][2] == 2) return false;
  const kvrImageInfo& unplaced = m_Info[u];
  const kvrImageInfo& placed = m_Info[p];
  // One grid, axis by axis as stored: one scan, whose one header lost its
  // placement. A grid stored in the order in which the placed header lays
  // its axes along the world's (the placed scan re-saved in the world's
  // order, its voxels transposed) lies as the placed one: nothing to say.
  bool sameGrid = true, sameInWorldOrder = true;
  for (int c = 0; c < 3; ++c) {
    const double a = ColumnLength(unplaced, c);
    const double b = ColumnLength(placed, c);
    sameGrid = sameGrid && unplaced.iSize[c] == placed.iSize[c] && std::fabs(a - b) <= 1e-3 * std::max(a, b);
    // The placed grid's axis along world axis `along[p][c]` against the
    // unplaced grid's axis of that number.
    const int k = along[p][c];
    const double e = ColumnLength(unplaced, k);
    sameInWorldOrder =
        sameInWorldOrder && unplaced.iSize[k] == placed.iSize[c] && std::fabs(e - b) <= 1e-3 * std::max(e, b);
  }
  if (sameInWorldOrder && !sameGrid) return false;
  // Of another grid, only a file that says it has no placement is said: a
  // header at the origin may be the scan's own.
  if (!sameGrid && !kvrSliceGeometry::WrittenWithoutPlacement(unplaced)) return false;
  out.unplaced = u;
  out.sameGrid = sameGrid;
  out.why = why[u];
  for (int c = 0; c < 3; ++c) out.placedAlong[c] = along[p][c];
  return true;
}

std::string kvrImagePairRelation::TurnedGridAdvice(const TurnedGrid& turned) const {
  static const char* const kRoles[2] = {"target", "source"};
  const int u = turned.unplaced, p = 1 - u;
  const kvrImageInfo& unplaced = m_Info[u];
  const kvrImageInfo& placed = m_Info[p];
  if (!turned.sameGrid)
    return std::string("give the ") + kRoles[u] +
           " its placement first (its scanner's, or that of the file it was converted from)";
  std::string text = std::string("give the ") + kRoles[u] + " the " + kRoles[p] + "'s placement first";
  // Names the quoting below would not carry as they are: no line.
  if (kvr::QuotableInPrintedLine(unplaced.strFileName) && kvr::QuotableInPrintedLine(placed.strFileName)) {
    const PythonRead voxels = PythonVoxels(unplaced, unplaced.strFileName, "s");
    const PythonRead placement = PythonPlacement(placed, placed.strFileName, "t");
    text += ": python3 -c \"import nibabel as nib, numpy as np; " + voxels.read + placement.read +
            "n = nib.Nifti1Image(" + voxels.value + ", " + placement.value + "); n.set_qform(" + placement.value +
            ", 1); n.set_sform(" + placement.value + ", 1); nib.save(n, '" +
            kvr::GetFileNameNoExtension(unplaced.strFileName) + "_placed.nii.gz')\"";
  }
  return text;
}

void kvrImagePairRelation::WarnGridTurnedByLostPlacement() const {
  TurnedGrid turned;
  if (!GridTurnedByLostPlacement(turned)) return;
  static const char* const kRoles[2] = {"target", "source"};
  const int u = turned.unplaced, p = 1 - u;
  const kvrImageInfo& unplaced = m_Info[u];
  const kvrImageInfo& placed = m_Info[p];
  const std::string unplacedName = "the " + std::string(kRoles[u]) + " image " + NameAndSpace(unplaced);
  const std::string placedName = "the " + std::string(kRoles[p]) + " image " + NameAndSpace(placed);
  std::cerr << "warning: " << unplacedName << "is a volume with no placement of its own (" << turned.why
            << "), so its grid axes 1, 2, 3 are taken along the world's x, y, z; " << placedName
            << "lays its grid axes 1, 2, 3 along the world's " << WorldAxesNamed(turned.placedAlong);
  if (turned.sameGrid) {
    double sizes[3];
    for (int c = 0; c < 3; ++c) sizes[c] = ColumnLength(placed, c);
    std::cerr << ". Both hold one grid (" << Sizes(placed) << " voxels of "
              << kvr::FormatC("%g x %g x %g", sizes[0], sizes[1], sizes[2])
              << " mm): if they hold one scan stored alike, the " << kRoles[u]
              << " lies turned 90 degrees against the " << kRoles[p]
              << ", which a registration cannot undo (a search turns the images a few degrees, a centre start "
                 "moves them without turning them); "
              << TurnedGridAdvice(turned);
  } else {
    std::cerr << ": if the " << kRoles[u]
              << " was acquired in another orientation than its stored order, a registration cannot turn it (a "
                 "search turns the images a few degrees, a centre start moves them without turning them); "
              << TurnedGridAdvice(turned);
  }
  std::cerr << "\n";
}

bool kvrImagePairRelation::TurnedGridLaidAlike(const kvrImageInfo& target, const kvrImageInfo& source,
                                               double map[4][4], int* unplacedSide, std::string* advice) const {
  TurnedGrid turned;
  if (!GridTurnedByLostPlacement(turned)) return false;
  const int u = turned.unplaced;
  const kvrImageInfo& unplaced = u == 1 ? source : target;
  const kvrImageInfo& placed = u == 1 ? target : source;
  // The unplaced grid laid as the placed one is: each of its axes along the
  // placed grid's axis of that number, at its own voxel size, the two grids'
  // centres together (for one grid, the placed header itself).
  double laid[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  for (int c = 0; c < 3; ++c) {
    const double scale = ColumnLength(unplaced, c) / ColumnLength(placed, c);
    for (int r = 0; r < 3; ++r) laid[r][c] = placed.fImageToWorldMatrix[r][c] * scale;
  }
  for (int r = 0; r < 3; ++r) {
    double centre = placed.fImageToWorldMatrix[r][3];
    for (int c = 0; c < 3; ++c) {
      centre += placed.fImageToWorldMatrix[r][c] * 0.5 * (placed.iSize[c] - 1);
      centre -= laid[r][c] * 0.5 * (unplaced.iSize[c] - 1);
    }
    laid[r][3] = centre;
  }
  // The unplaced grid's own header, and its inverse.
  double own[4][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) own[r][c] = unplaced.fImageToWorldMatrix[r][c];
  double ownInverse[4][4], laidInverse[4][4];
  if (!InvertHomogeneous(own, ownInverse) || !InvertHomogeneous(laid, laidInverse)) return false;
  // Target world to source world: where the placed image's world is the one
  // the unplaced grid is laid in.
  const double(&first)[4][4] = u == 1 ? own : laid;
  const double(&second)[4][4] = u == 1 ? laidInverse : ownInverse;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      map[r][c] = 0.0;
      for (int k = 0; k < 4; ++k) map[r][c] += first[r][k] * second[k][c];
    }
  if (unplacedSide != nullptr) *unplacedSide = u;
  if (advice != nullptr) *advice = TurnedGridAdvice(turned);
  return true;
}

bool kvrImagePairRelation::Check() const {
  if (!KindsMeet()) return false;
  WarnGridTurnedByLostPlacement();
  if (m_Relation != Relation::kPixelOrder || m_iPicture < 0) return true;
  const kvrImageInfo& picture = m_Info[m_iPicture];
  const kvrImageInfo& placed = m_Info[1 - m_iPicture];
  const kvrImageInfo slice = LaidFlat(placed);
  const std::string role = m_iPicture == 0 ? "target" : "source";
  const std::string other = m_iPicture == 0 ? "source" : "target";
  const std::string pictureName = "the " + role + " " + NameAndSpace(picture);
  const std::string sliceName = "the " + other + " " + NameAndSpace(placed);
  // How the slice's header lays its axes against the picture's (laid flat,
  // along the world's axes: x and y for a picture stored 2-D or N x M x 1):
  // the headers relate the two otherwise where it turns, mirrors or lies in
  // another plane.
  const kvrImageInfo laidPicture = LaidFlat(picture);
  double px[3], py[3], pn[3], sx[3], sy[3];
  const double lx = ColumnLength(slice, 0), ly = ColumnLength(slice, 1);
  const double lpx = ColumnLength(laidPicture, 0), lpy = ColumnLength(laidPicture, 1);
  for (int r = 0; r < 3; ++r) {
    sx[r] = slice.fImageToWorldMatrix[r][0] / lx;
    sy[r] = slice.fImageToWorldMatrix[r][1] / ly;
    px[r] = laidPicture.fImageToWorldMatrix[r][0] / lpx;
    py[r] = laidPicture.fImageToWorldMatrix[r][1] / lpy;
  }
  pn[0] = px[1] * py[2] - px[2] * py[1];
  pn[1] = px[2] * py[0] - px[0] * py[2];
  pn[2] = px[0] * py[1] - px[1] * py[0];
  // The slice's axes in the picture's frame.
  const auto in = [&](const double* v, double* out) {
    out[0] = v[0] * px[0] + v[1] * px[1] + v[2] * px[2];
    out[1] = v[0] * py[0] + v[1] * py[1] + v[2] * py[2];
    out[2] = v[0] * pn[0] + v[1] * pn[1] + v[2] * pn[2];
  };
  double x[3], y[3], n[3];
  in(sx, x);
  in(sy, y);
  n[0] = x[1] * y[2] - x[2] * y[1];
  n[1] = x[2] * y[0] - x[0] * y[2];
  n[2] = x[0] * y[1] - x[1] * y[0];
  std::string how;
  const bool slab = IsUnplacedSlab(picture);
  const std::string theirs = slab ? "the slab's" : "the picture's";
  const double along = std::sqrt(n[0] * n[0] + n[1] * n[1]);
  if (std::isfinite(along)) {
    if (along > kDirectionTolerance * std::fabs(n[2]) || n[2] == 0.0) {
      how = "lays it in another plane than " + theirs + ", tilted by " +
            Number(std::atan2(along, std::fabs(n[2])) * kDegreesPerRadian, "%.3g") + " degrees";
    } else if (n[2] < 0.0) {
      how = "mirrors its axes against " + theirs;
    } else {
      const double degrees = std::atan2(x[1], x[0]) * kDegreesPerRadian;
      if (std::fabs(degrees) > kDirectionTolerance * kDegreesPerRadian)
        how = "turns its axes by " + Number(degrees, "%.3g") + " degrees against " + theirs;
    }
  }
  const int slices = picture.iSize[2];
  const std::string middle =
      slices % 2 == 1 ? "its middle slice" : "the mean of its two middle slices";
  if (slab)
    std::cerr << "warning: " << pictureName << "is a slab of " << slices << " slices with no placement ("
              << NoPlacementWords(picture) << ") and is taken in the pixel order of " << sliceName
              << "as a picture is (pixel (i, j) of its slices onto pixel (i, j) of the slice, its middle plane on the "
                 "slice's plane, the centres together)"
              << (how.empty() ? std::string() : ", whose header " + how + ": the headers would relate the two otherwise")
              << (m_iPicture == 0 ? "; a slice holds only its own plane, so the slab's middle plane (" + middle +
                                        ") is registered, and the image written on the slab's grid holds the source "
                                        "only on the slices the slice's plane meets; to register it by the "
                                        "headers, give the slab its placement in the world (a qform or sform) and "
                                        "register the slice onto it, the slab as the source (a placed slab as the "
                                        "target beside a slice is refused)\n"
                                  : "; to register it by the headers, give the slab its placement in the world (a "
                                    "qform or sform)\n");
  if (!how.empty() && !slab)
    std::cerr << "warning: " << pictureName << "is a picture (a single slice with no placement) and is taken in the "
              << "pixel order of " << sliceName << "(pixel (i, j) of the one onto pixel (i, j) of the other), whose "
              << "header " << how << ": the headers would relate the two otherwise; to register by the headers, give "
              << "the picture the slice's header (one slice with the slice's placement)\n";
  const std::string counts = std::to_string(laidPicture.iSize[0]) + " x " + std::to_string(laidPicture.iSize[1]);
  const std::string sliceCounts = std::to_string(slice.iSize[0]) + " x " + std::to_string(slice.iSize[1]);
  if (m_PictureSize == PictureSize::kHeader)
    std::cerr << "warning: " << PictureSizeText() << ": it is taken on its header's pixel size, as a picture of "
              << "pixels of that size; to take it as an export of the slice, give it the slice's pixel size in its "
              << "header. " << PictureSizeLines(false) << "\n";
  if (m_bPictureResized)
    std::cerr << "warning: " << pictureName << "has the pixel count of " << sliceName << "(" << counts
              << ") and no pixel size in its header (1 x 1 mm): it is taken as an export of the slice, on the slice's "
              << "pixel size of " << Number(m_dPictureSpacing[0]) << " x " << Number(m_dPictureSpacing[1])
              << " mm, not its header's 1 x 1 mm; give the picture its own pixel size in its header to take it on "
                 "that\n";
  const int p[2] = {laidPicture.iSize[0], laidPicture.iSize[1]}, s[2] = {slice.iSize[0], slice.iSize[1]};
  if (p[0] == s[1] && p[1] == s[0] && p[0] != p[1]) {
    std::cerr << "warning: " << pictureName << "holds " << counts << " pixels and " << sliceName << "holds "
              << sliceCounts << ": a transposed picture? The two are taken in pixel order as stored, the picture's "
              << "rows onto the slice's rows; transpose the picture if its rows are the slice's columns\n";
  } else {
    const auto multiple = [](const int* a, const int* b) {
      return b[0] > 0 && b[1] > 0 && a[0] % b[0] == 0 && a[1] % b[1] == 0 && a[0] / b[0] == a[1] / b[1] &&
                     a[0] / b[0] >= 2
                 ? a[0] / b[0]
                 : 0;
    };
    const int up = multiple(p, s), down = multiple(s, p);
    if (up > 0 || down > 0)
      std::cerr << "warning: " << pictureName << "holds " << counts << " pixels and " << sliceName << "holds "
                << sliceCounts << " (the picture "
                << (up > 0 ? std::to_string(up) + " times" : "1/" + std::to_string(down) + " of")
                << " the slice's pixel count along each axis): a resampled picture? It is taken on its own pixel size of "
                << Number(m_dPictureSpacing[0]) << " x " << Number(m_dPictureSpacing[1])
                << " mm; give it the pixel size that makes its extent the slice's if it shows the slice's field\n";
  }
  return true;
}
