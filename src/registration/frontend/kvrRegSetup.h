#pragma once
// Set-up of the generic registration front end: the starting affine
// transformation with its pre-alignment, the per-level finite-difference steps
// (the differential), and the parameters 2-D images and border control points
// keep fixed. The set-up handles the affine kinds (iTransType 0 rigid, 1 rigid
// with scaling, 2 affine, 5 rigid with skews); the free-form (3) and locally
// affine (10) kinds are refused with an "error: " line.
//
// Failures never end the process: an "error: " line goes to standard error
// and the result is false.

#include <string>

#include "kvrImageDataT.h"

class kvrMetricBase;
class kvrRegistrationStruct;
class kvrTransformAffine;
class kvrTransformBase;
class kvrTransformFFD;

namespace kvr {

// Replaces pTransform by a new affine transformation on imageTest/imageRef
// (both must hold pixels of one dimension) and applies the pre-alignment:
//   iPreType 0..99, units digit: 0 keep (0 alone: read strPreTransformFile
//     first), 1 identity, 2 align the image centres, 3 align the intensity
//     centres, above 3 refused; tens digit: the rotation centre (0 the
//     transformation's own for iPreType 0, else the target's centre; 1 or 7..9
//     target centre, 2 target intensity centre, 3 source centre, 4 source
//     intensity centre, 5 / 6 intensity centre of the target / source mask
//     when there is one);
//   100 with bCBPlusFour: centre, x scaling, translation and region of
//     interest from the detection results;
//   anything else: no alignment, the record's fPreRotationCentre.
// The centre is stored into fPreRotationCentre and given to the
// transformation; then fPreScaling multiplies, fPreTranslation and
// fPreRotation add to its parameters. False for another kind, an unreadable
// pre-transformation file, a units digit above 3, or a singular result.
bool RegSetTransformInfo(kvrRegistrationStruct& reg);

// Decides how the target and the source relate, on the images as read
// (kvrImagePairRelation: their kinds, headers or pixel order, the pixel size
// a picture is taken on) into reg.pairRelation, and checks it once: false
// after an "error: " line for kinds that cannot meet (a colour picture beside
// a slice or a picture, a profile beside an image that is not one); the
// warnings of kvrImagePairRelation::Check otherwise. A slab with no
// placement as the target beside a single slice is then registered by its
// middle plane: imageTest (and its copy, and a target mask of the slab's
// grid) holds kvrImagePairRelation::MiddlePlane for the run, imageTestSlab
// the slab, on whose grid the result image is written. Before any image is
// taken as 2-D or laid flat (RegTakeMasksOfSlices, RegTakeSingleSlicesAsPlanes).
bool RegDecidePairRelation(kvrRegistrationStruct& reg);

// A 2-D image and a single slice stored as a volume (3-D, one slice, one
// frame: what the GIPL and NIfTI-1 writers make of a 2-D image, and what many
// tools write) are one kind of image: when the target or the source is 2-D,
// every such single slice of the record (target, source, masks, extra pairs,
// their copies) becomes 2-D, its placement kept (a slice on its side laid
// flat first); the target's grid as stored is kept in infoTargetAsStored, on
// which the result image is written. Returns whether any did; the record's
// dimension follows a target that did. Where the target and the source
// keep their storage, a single-slice mask or extra pair's slice stored
// otherwise takes theirs (a 2-D mask of a slice stored N x M x 1 becomes
// N x M x 1, and the reverse). Beside a slab or a volume
// (kvrSliceGeometry::FlatBesideSlices) it is the reverse: every 2-D image of
// the record becomes a volume of one slice, and the pair runs, or is
// refused, as its twin stored N x M x 1 is. Decides reg.pairRelation first
// where no front end did.
bool RegTakeSingleSlicesAsPlanes(kvrRegistrationStruct& reg);

// The masks of single slices (the target's and source's masks, and those of
// the extra pairs, with their copies), before RegTakeSingleSlicesAsPlanes:
// - the mask of a single slice is a single slice (any storage): a colour
//   picture, a volume or a series is refused, naming the mask and its image;
// - a picture as the mask of a placed slice, or a placed mask of a picture,
//   is taken in pixel order, as a picture beside a slice is: of the image's
//   pixel count it is given the image's grid (with a "warning: " line naming
//   both pixel sizes where its header gives its pixels another size); of
//   another it is refused, naming both and the sizes;
// - an extra pair's image beside the single slice of its side (the target
//   or the source) is taken alike where the two relate in pixel order: of
//   the slice's pixel count it is given the slice's grid (its copy too, with
//   a "warning: " line naming both pixel sizes where its header gives
//   others), of another it is refused; beside one it relates to by the
//   headers it keeps its own;
// - a placed single-slice mask whose plane is not its image's (tilted more
//   than a degree to it, or further than half the slice thickness from the
//   image's centre) is refused, naming the mask, its image and the angle or
//   distance: its pixels would select none of the image's plane (or the
//   wrong ones).
// False after one "error: " line.
bool RegTakeMasksOfSlices(kvrRegistrationStruct& reg);

// The extra pairs' images beside the single slices of their sides, by the
// rule above (their masks, judged beside them as read, carried with them);
// RegTakeMasksOfSlices ends with it, and a front end that reads the extra
// pairs after it (kvr::reg_option reads them with the metric's options)
// calls it then. False after an "error: " line.
bool RegTakeExtraImagesOfSlices(kvrRegistrationStruct& reg);

// What follows "error: open ... image NAME" when NAME is an Analyze 7.5 pair
// (a .hdr/.img pair without the NIfTI-1 magic), which the front end
// `program` does not read: why, and a nibabel line that converts it to NIfTI-1 beside it. A
// volume keeps the placement nibabel reads (its axes along the world's in
// their stored order, centred at the origin); a single slice, which an
// Analyze file places nowhere, is written as a picture (the identity up to
// its pixel sizes, its first pixel at the origin), so that it is taken in the
// pixel order of a placed slice beside it as any picture is. "" for any other
// name.
std::string AnalyzePairText(const std::string& name, const std::string& program);

// The x size (mm) of the pixels `mask` is taken on beside `image`: the
// image's (laid flat) where RegTakeMasksOfSlices gives the mask the image's
// grid (a picture and a placed slice of one pixel count), else the mask's
// own; 0 for an empty mask. A dilation given in mm counts these pixels.
float MaskPixelSpacingMm(const kvrImageDataT<short>& image, const kvrImageDataT<short>& mask);

// For a single-slice target and source (kvrTargetCentredWorld registers them
// between their planes): false after an "error: " line naming the angle when
// their planes are tilted more than kvrTargetCentredWorld::
// kMaxDegreesBetweenSlices to each other; a "warning: " line naming the angle
// when they are tilted more than a degree, else naming the distance when the
// source's plane lies further than the slice thickness from the target's
// centre ("the two are registered as if their planes coincided"); for two
// 2-D images whose headers lay their pixel axes mirrored against each other,
// a "warning: " line saying so. A picture beside a placed slice (pixel order
// in reg.pairRelation) is taken in the slice's plane in pixel order: nothing
// is said here. Read on the images as read (reg.pairRelation). True
// otherwise.
bool RegSlicePlanesMeet(const kvrRegistrationStruct& reg);

// True when the target and the source image have one dimension; false after
// the line of ReportDimensionsDiffer.
bool RegImagesOfOneDimension(const kvrRegistrationStruct& reg);
// "error: the target image T is <t>-D and the source image S is <s>-D: ..."
// (T and S the files they were read from, when known).
void ReportDimensionsDiffer(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);
// For an image that may hold a colour picture as frames of one slice
// (kvrImagePairRelation::ColourFramesText): "; ROLE NAME holds ..." with the
// line that makes it one value a pixel, to end a line refusing its
// dimension; "" for any other image.
std::string ColourFramesClause(const std::string& role, const kvrImageDataT<short>& image);

// Also false, after "error: the source image S is a profile ...", for a
// source of one line of pixels (a single voxel along two of its three spatial
// grid axes) beside a target that is not one: the target's samples map inside
// such a source on its line only.
// False, after "error: the source image S has a single voxel along its third
// grid axis (one slice) and the target image T is a volume: ...", when the
// target has more than one voxel along each of its three spatial axes and the
// source (3-D or 4-D) a single voxel along one of them: a 3-D registration
// compares each sample of the target with the source where it maps to, and a
// slice holds those of its own plane only (whether a sample falls exactly on
// it is a matter of rounding). True otherwise (a single slice as the target
// is registered into a volume).
bool RegSourceSpansTheTargetsAxes(const kvrRegistrationStruct& reg);

// True when the target and the source image each hold more than one
// intensity; false after "error: the target image NAME holds the one
// intensity V in every pixel: there is nothing to register it by (an empty or
// failed scan?)" (or the source image, V the file's value); when the file held
// several values that the 16-bit store made one (the reader's store, or the
// units -ssd and -rms share), "error: the target image NAME holds one
// intensity in every pixel because of the 16-bit store, not of the scan: "
// and what the store did, instead of blaming the scan. A
// similarity of such an image barely
// changes wherever the search goes, and the run would end with a
// transformation that means nothing. With the record, a run whose levels are
// not smoothed and whose main metric is mutual information also gets the
// lines of WarnFewIntensityLevels.
bool RegImagesHaveContrast(const kvrRegistrationStruct& reg);
// The same check of a target and a source image, for a registration built
// from the classes (the optimisers do not make it).
bool RegImagesHaveContrast(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);
// Where `metric` compares the values of the two images themselves (minus the
// sum of squared differences, the root mean square) and the target and the
// source hold them through different rescales (one read from float data, say,
// value = pixel * fRescaleSlope + fRescaleIntercept), stores both, and the
// record's copies of them, again through one rescale shared by both: equal
// values are then equal pixels. The rescale is that of the image of the finer
// step where its pixels reach the other's values too (both keep their
// precision; the source's on a tie), else one spread over the joint range
// (kvr::ChooseShortRescale). An image it holds in fewer of its levels than
// it had, and fewer than 256, is named in a "warning: " line with its values
// and the levels it keeps; one it holds in a single level is noted in the
// image (GetStoredValueLoss), so that RegImagesHaveContrast names the shared
// units as the cause. Nothing changes for other metrics or for images of one
// rescale.
void RegImagesInLikeUnits(kvrRegistrationStruct& reg, const kvrMetricBase* metric);
// The number of distinct intensities of `image`, counted up to stopAbove + 1.
int CountIntensityLevels(const kvrImageDataT<short>& image, int stopAbove);
// A "warning: " line for each of target and source that holds 8 intensity
// levels or fewer (a mask, a label image; kvrIntensityLevelMap::kMaxLevels),
// for a mutual-information run without a smoothed level: such a search stops
// on local optima, over any number of bins, unless the levels are smoothed.
void WarnFewIntensityLevels(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source);

// Clones pTransform into pTransformDifferential and makes its parameters the
// finite-difference steps of level iCurrentRegistration (per-axis steps of
// the record, scaled to the level's step length); the groups the kind does not
// optimise get zero steps: kind 0 scaling and skews, kind 1 skews, kind 5
// scaling. False for another kind or without an affine pTransform.
bool RegSetDifferentialInfo(kvrRegistrationStruct& reg);

// Zeroes the out-of-plane parameters of an affine transformation: rotations
// about x and y, the z translation, the z and t scalings and the y-z and z-x
// skews; the x-y skews (a shear within the plane) are kept. Null is ignored.
void RegSetInfluence2D(kvrTransformAffine* affine);

// With dimension 2, keeps the out-of-plane parameters of the second and third
// transformation fixed (the first is not used): the affine kinds through
// RegSetInfluence2D; kind 3 zeroes the z offsets of every control point and
// the in-plane offsets of those off the first z-layer (grids of dimension 3 or
// more); kind 10 treats the global and each local affine. Other dimensions
// change nothing. False, with an "error: " line, for an unknown kind or a
// transformation that is not of the kind's class.
bool RegSet2DInflucence(int kind, int dimension, kvrTransformBase*& first, kvrTransformBase*& second,
                        kvrTransformBase*& third);

// Zeroes the offsets of the border control points: every offset on the first
// and last z-layer when there are more than 4 layers (else only their z
// offsets), and every offset on the first and last row and column of each
// layer. Null is ignored.
void InactivateFFDBorders(kvrTransformFFD* ffd);

}  // namespace kvr
