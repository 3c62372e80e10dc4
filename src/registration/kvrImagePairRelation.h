#pragma once
// How the two images of a registration relate, decided once on the images as
// read and carried as a value: what each image is (its kind), whether the
// pair is related by its headers or in pixel order, the pixel size a picture
// is taken on, and whether the start is read in pixel order. The front ends
// decide it in their set-up (kvrRegistrationStruct::pairRelation) before any
// image is laid flat, taken as 2-D or moved; kvrTargetCentredWorld, the mask
// rules and the checks of the front ends read it and never decide again on
// images already moved.
//
// The kinds (KindOf):
// - a picture: a single slice with no placement, however it is stored
//   (2-D, N x M x 1, or on its side, 1 x N x M or N x 1 x M, judged as
//   stored and laid flat after) and however a file writes that
//   (kvrSliceGeometry::NoPlacement): qform and sform codes 0, a GIPL file
//   without an orientation matrix; or its axes along the world's in their
//   order, each of either sign (ITK-based converters negate x and y), any
//   positive pixel sizes, its first pixel within half a pixel of the origin
//   (a corner at the origin), to the rounding of a float header (1e-5
//   radians);
// - a placed slice: any other single slice (a 2-D image or a volume of one
//   slice with an origin elsewhere or its axes turned in their plane or out
//   of it, on its side or not); a placed slice relates by its header
//   whatever its storage;
// - a colour picture: a 3-D image with no placement by the same rule
//   holding 3 or 4 values along its first or last axis and at least 8 along
//   the others, as converters write the channels of a colour photograph,
//   whatever its pixel size, where its file does not say it is a slab. A
//   file says slab by a short axis spaced other than 1 mm (0 or unset reads
//   as 1) and other than its pixel size (a slab's slices lie as far apart as
//   they were cut; a converter spaces channels so), or by a dim_info slice
//   axis along it; it says colour by a vector intent code (RGB, RGBA,
//   vector). Where the spacing cannot tell, 8-bit values are a colour
//   picture, other values either: both refused beside a slice or a picture,
//   with how to make the file either. A slab placed in the world is a
//   volume;
// - a profile: one line of pixels;
// - a volume: anything else.
//
// The relation: a picture beside a placed slice (either role) is taken in
// the slice's plane in pixel order: pixel (i, j) of the one is matched with
// pixel (i, j) of the other, each in a frame of its own axes and centre, so
// that a picture's negated axes change nothing. Two pictures relate by their
// headers where the headers lay them alike (their axes, laid flat, along the
// same world axes the same way, their centres together: the headers then
// relate them as the pixel order does, as the README's pair), and in pixel
// order otherwise (a picture of codes 0, read along -x, beside one of an
// identity header; one stored on its side beside one stored N x M x 1; one
// of another extent, or half a pixel off the other). Any other pair is related by
// its headers. A picture is taken on its header's pixel size, except where
// it has as many pixels as the slice and its header gives no size (1 x 1
// mm): it is then taken on the slice's pixel size, as an export of the
// slice is, unless its pixels, judged where the two sizes lie a quarter or
// more apart, spread their content as far as the slice's at 1 mm and not at
// the slice's size (a picture of 1 mm pixels: taken on those); where
// neither size is clearly nearer, KindsMeet refuses the pair
// (PictureSizeJudged). Check says so, and says which relation was taken
// where the headers would relate the two otherwise. A slab with no placement
// by the picture's rule, stored with its slices along its third axis
// (IsUnplacedSlab), is taken as the source beside a single slice as a
// picture is: in the slice's pixel order, its middle plane on the slice's
// plane. As the target beside one it is registered by its middle plane
// (MiddlePlane: the slices off the middle plane would meet nothing of a
// source of one plane): the front ends run that plane in the slab's place
// (TakeSlabTargetByItsMiddlePlane), in the slice's pixel order, and write
// the result on the slab's grid; a class caller does the same, or is
// refused.
//
// The start: in pixel order a start of the program's own (the identity, a
// centre alignment) is read against the pixel order, so that the identity
// takes each pixel onto the same pixel; a start read from a file, or given
// by a class caller, is the map it is in world coordinates, as every result
// is written. TakeStartFromPixelOrder says which, never the start's value.
//
//     kvrImagePairRelation relation(target, source);  // on the images as read
//     if (!relation.Check()) return;                  // kinds that cannot meet
//     relation.TakeStartFromPixelOrder();             // the start is the identity
//     kvrTargetCentredWorld centred(target, source, t, relation);
#include <string>

#include "kvrImageDataT.h"
#include "kvrImageInfo.h"

class kvrImagePairRelation {
 public:
  enum class Kind {
    kVolume,        // more than one voxel along each of its spatial axes
    kSlice,         // a single slice placed in the world (any storage)
    kPicture,       // a single slice with no placement, any storage (IsPicture)
    kProfile,       // one line of pixels (a single voxel along two of its three axes)
    kColourPicture  // 3 or 4 values a pixel stored as an axis of their own, with no placement
  };
  enum class Relation { kByHeaders, kPixelOrder };

  // Undecided: kvrTargetCentredWorld decides on the images it is given.
  kvrImagePairRelation() = default;
  // Decided on the target and the source as read.
  kvrImagePairRelation(const kvrImageInfo& target, const kvrImageInfo& source);
  kvrImagePairRelation(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);

  bool IsDecided() const { return m_bDecided; }
  Kind TargetKind() const { return m_Kinds[0]; }
  Kind SourceKind() const { return m_Kinds[1]; }
  Relation GetRelation() const { return m_Relation; }
  bool InPixelOrder() const { return m_bDecided && m_Relation == Relation::kPixelOrder; }
  // The target and the source as read.
  const kvrImageInfo& Target() const { return m_Info[0]; }
  const kvrImageInfo& Source() const { return m_Info[1]; }
  // In pixel order: which image is the picture beside a slice (0 the
  // target, 1 the source; -1 for another relation or two pictures, each on
  // its own pixel size), the pixel size it is taken on (mm,
  // along its two axes), and whether that is not its header's.
  int PictureSide() const { return m_iPicture; }
  const double* PictureSpacing() const { return m_dPictureSpacing; }
  bool PictureResized() const { return m_bPictureResized; }
  // For a picture of the slice's pixel count whose header gives 1 x 1 mm
  // beside a slice of pixels a quarter or more larger or smaller, judged on
  // the pixels (the data constructor, JudgePictureSize): whether the
  // picture's content spans in millimetres what the slice's does at the
  // slice's pixel size (an export: taken on it), at its header's 1 mm (a
  // picture of 1 mm pixels: taken on those), or neither clearly (refused by
  // KindsMeet). kUnjudged where the rule does not apply or no pixels were
  // given (an export, as by the header alone).
  enum class PictureSize { kUnjudged, kExport, kHeader, kUndecided };
  PictureSize PictureSizeJudged() const { return m_PictureSize; }
  // How far apart the content of a picture and a slice spreads: the root
  // mean square distance of the pixels above the image's mean value from
  // their centre, in mm, for `n` pixels of a single slice in their order
  // (n[0] along the first axis) of `size` mm along each; 0 where no pixel
  // lies above the mean.
  static double ContentSpread(const short* pixels, const int n[2], const double size[2]);

  // Whether the start is one of the program's own, read in pixel order
  // (the identity takes each pixel onto the same pixel); else it is the map
  // it is, in world coordinates (a start read from a file, a class caller's).
  void TakeStartFromPixelOrder(bool fromPixelOrder = true) { m_bStartFromPixelOrder = fromPixelOrder; }
  bool StartFromPixelOrder() const { return m_bStartFromPixelOrder; }

  // A slab with no placement (IsUnplacedSlab) as the target beside a single
  // slice: whether this relation holds one.
  bool SlabTargetBesideASlice() const;
  // Its run registers the slab's MiddlePlane in its place (the front ends'
  // set-up, kvr::RegDecidePairRelation, does it): Check then says so
  // instead of refusing the slab.
  void TakeSlabTargetByItsMiddlePlane() { m_bSlabTargetByMiddlePlane = true; }
  bool SlabTargetByItsMiddlePlane() const { return m_bSlabTargetByMiddlePlane && SlabTargetBesideASlice(); }
  // The middle plane of a slab of N x M x n voxels (n of at least 2): N x
  // M x 1 voxels, its middle slice (n odd) or the mean of its two middle
  // slices (n even, rounded), on the slab's header with its first voxel
  // where the middle plane's lies: the slab's world, so that a map found for
  // the plane is the slab's. False, `plane` unchanged, for another image.
  static bool MiddlePlane(const kvrImageDataT<short>& slab, kvrImageDataT<short>* plane);

  // False after an "error: " line naming the file and what it holds for a
  // colour picture beside a single slice or a picture (either role), a slab
  // of 3 or 4 slices with no placement that is no IsUnplacedSlab (stored on
  // its side, 3 x N x M) beside one whose axes the headers lay mirrored,
  // turned past 45 degrees or across the slab's slices (either role; the
  // line gives the slab the slice's axes), a slab with no placement
  // (IsUnplacedSlab) as the target beside a single slice, unless taken by
  // its middle plane (the line writes its middle slice as a picture), a
  // profile beside an image that is not one (either role), or a picture of a slice's pixel count and a 1 x 1 mm
  // header whose content fits neither size (PictureSizeJudged: kUndecided;
  // the line gives two nibabel lines, one a size each). True otherwise,
  // after a "warning: " line where a slab with no placement is taken in a
  // slice's pixel order,
  // one where a picture is taken in a slice's pixel
  // order and the headers would relate them otherwise (the slice turned or
  // mirrored in its plane, or in another plane), one where the picture is
  // taken on the slice's pixel size, and one where its pixel counts are the
  // slice's transposed or a whole multiple of them. Say once, on the
  // images as read; an undecided relation says nothing.
  bool Check() const;
  // Only the errors of Check.
  bool KindsMeet() const;
  // Where Check says a volume with no placement of its own lies turned
  // against the other (WarnGridTurnedByLostPlacement, judged on the images
  // as read): the map from target world to source world that lays the
  // unplaced grid as the placed one is laid (each grid axis along the placed
  // grid's axis of its number, at its own voxel size, the grids' centres
  // together: for one grid, the placed header given to the other), in the
  // worlds of `target` and `source` (the images as the run holds them: moved
  // together, as kvrTargetCentredWorld moves them); in `unplaced` which image
  // has no placement (0 the target, 1 the source), and in `advice` how to
  // give that file the placement (the warning's words). False for any other
  // pair.
  bool TurnedGridLaidAlike(const kvrImageInfo& target, const kvrImageInfo& source, double map[4][4],
                           int* unplaced = nullptr, std::string* advice = nullptr) const;

  // What an image is, as read.
  static Kind KindOf(const kvrImageInfo& info);
  // "volume", "placed slice", "picture", "profile", "colour picture".
  static const char* KindName(Kind kind);
  // A picture: a single slice (any storage) with no placement as stored
  // (kvrSliceGeometry::NoPlacement: codes 0, a GIPL file without a matrix,
  // or axes along the world's in their order, each of either sign, the
  // first pixel within half a pixel of the origin).
  static bool IsPicture(const kvrImageInfo& info);
  // For a single slice that is not a picture: what in its header places it
  // (its axes, its first pixel) and how to write it as a picture; "" for
  // any other image.
  static std::string TakenAsPlaced(const kvrImageInfo& info);
  // A single slice (any storage) that is not a picture.
  static bool IsPlacedSlice(const kvrImageInfo& info);
  // A slab with no placement stored with its slices along its third grid
  // axis: a few slices (kvrSliceGeometry::IsSlab, the thinnest axis the
  // third; or 3 or 4 that its file says are slices, ColourOrSlabText's
  // rule) whose header places them nowhere by the rule of a picture
  // (kvrSliceGeometry::NoPlacement: codes 0, a GIPL file without a matrix,
  // or axes along the world's, each of either sign, the first voxel at the
  // origin), and no colour picture (KindOf). Beside a single slice it is
  // taken in the slice's pixel order, as a picture is.
  static bool IsUnplacedSlab(const kvrImageInfo& info);
  // Whether two images as read are taken in pixel order: one a picture and
  // the other a placed slice, or two pictures whose headers do not lay them
  // alike (the one's axes mirrored or turned against the other's, or their
  // centres apart), or a slab with no placement (IsUnplacedSlab) beside a
  // single slice (its middle plane on the slice's plane, pixel (i, j) of
  // each of its slices onto pixel (i, j) of the slice).
  static bool InPixelOrder(const kvrImageInfo& a, const kvrImageInfo& b);
  // The errors of Check for two images as read.
  static bool KindsMeet(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);
  // For a colour picture (KindOf): "holds N x M x 3 voxels ...: a colour
  // picture (...)? " and what its file says of the short axis (its spacing,
  // its values, its intent); "" for any other image.
  static std::string ColourOrSlabText(const kvrImageInfo& info);
  // For a colour picture: how to have it read as a slab instead (its slice
  // spacing, its placement, or a nibabel line naming its slice axis); ""
  // for any other image.
  static std::string SlabAdvice(const kvrImageInfo& info);
  // The grid axis along which an image holds a colour picture's channels: 0
  // or 2 for a colour picture (KindOf, the file saying colour or not
  // telling), 3 for a single slice of 3 or 4 frames with at least 8 pixels
  // along each of its two axes (an RGB or RGBA array saved with an axis of
  // one for its slice, N x M x 1 x 3); -1 for any other image.
  static int ColourAxis(const kvrImageInfo& info);
  // For an image with a ColourAxis: a nibabel line that writes its grey
  // values as a picture of one value a pixel, NAME_grey.nii.gz, on its
  // file's grid and placement (none where it has none; a GIPL file's voxels
  // read by numpy, its placement as this library reads it); "" for any
  // other image.
  static std::string GreyPictureLine(const kvrImageInfo& info);
  // For a single slice of 3 or 4 frames (ColourAxis 3): "holds N x M x 1 x 3
  // voxels: a colour picture (...)? " and how to make it one value a pixel,
  // with GreyPictureLine; "" for any other image.
  static std::string ColourFramesText(const kvrImageInfo& info);

 private:
  void TakePictureSpacing();
  // JudgePictureSize's finding in words, and the two nibabel lines that
  // give the picture a pixel size in its header: the slice's (an export) or
  // its header's, placed as the slice is and centred on it (where `placed`).
  std::string PictureSizeText() const;
  std::string PictureSizeLines(bool placed) const;
  void JudgePictureSize(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);
  // Two volumes (neither a slab), one without a placement of its own (qform
  // and sform codes 0, a GIPL file without a matrix, or axes along the
  // world's in their order with its first voxel or its grid's centre at the
  // origin, as converters write a file that has none) and so taken along the
  // world's axes in its stored order, the other laid by its header along the
  // world's axes in another order: a "warning: " line naming both, since a
  // scan acquired otherwise than its stored order lies turned 90 degrees
  // against the other, which no registration undoes. Of one grid (voxel
  // counts and sizes equal axis by axis as stored: one scan whose one header
  // lost its placement) it gives the one the other's placement (a nibabel
  // line); a grid the placed header lays along the world as the other is
  // stored (a copy turned into the world's order) is said nothing.
  void WarnGridTurnedByLostPlacement() const;
  // What WarnGridTurnedByLostPlacement judges: which image has no placement
  // of its own (0 the target, 1 the source), why, the world axes the placed
  // one lays its grid axes along, and whether the two hold one grid.
  struct TurnedGrid {
    int unplaced = -1;
    bool sameGrid = false;
    std::string why;
    int placedAlong[3] = {0, 1, 2};
  };
  bool GridTurnedByLostPlacement(TurnedGrid& out) const;
  // How to give the unplaced file a placement: for one grid the placed
  // file's, by a nibabel line where both names can be quoted.
  std::string TurnedGridAdvice(const TurnedGrid& turned) const;

  kvrImageInfo m_Info[2];
  Kind m_Kinds[2] = {Kind::kVolume, Kind::kVolume};
  Relation m_Relation = Relation::kByHeaders;
  int m_iPicture = -1;
  double m_dPictureSpacing[2] = {1.0, 1.0};
  bool m_bPictureResized = false;
  PictureSize m_PictureSize = PictureSize::kUnjudged;
  // The content's spread (ContentSpread): the picture's on the slice's pixel
  // size and on its header's, and the slice's.
  double m_dSpread[3] = {0.0, 0.0, 0.0};
  bool m_bStartFromPixelOrder = false;
  bool m_bSlabTargetByMiddlePlane = false;
  bool m_bDecided = false;
};
