#pragma once
// Loading the settings of the current registration level into an optimiser,
// and running one level.

#include <functional>
#include <string>

#include "kvrImageDataT.h"
#include "kvrSliceGeometry.h"

class kvrMetricBase;
class kvrOptimizerGradient;
class kvrRegistrationStruct;
class kvrTransformBase;
class kvrTargetCentredWorld;

namespace kvr {

// Loads level L = reg->iCurrentRegistration into the gradient optimiser, in
// this order: save name, metric (the record's metric slot), regridding
// portion, transformation, differential transformation, regular rate, maximum
// steps (a negative count switches the no-gain stop off), search length, and
// the line search (on when the level's value is above 0), and the level's
// context for the optimiser's messages (its number, and whether the record's
// pre-alignment started the images together: -pre 2 or 3). The minimum step
// length, the direction and the line-search step limit keep the optimiser's
// own values. False, with nothing changed, for a null argument or a level
// outside the record's capacity.
bool SetRegOptimizer(kvrOptimizerGradient* optimizer, kvrRegistrationStruct* reg);

// What became of one level run by RunRegistrationLevel.
struct RegLevelResult {
  enum Outcome { kRegistered, kSkipped, kFailed };
  Outcome outcome = kFailed;
  // kRegistered only: the level used every iteration its limit allows
  // (`iterations`) while the similarity still rose: each of its last three
  // iterations (the last move included) gained more than rounding, and its
  // last `lastIterations` (up to five) gained `lastGain`, at least a
  // hundredth of the level's whole gain `levelGain`.
  bool stillRising = false;
  int iterations = 0;
  int lastIterations = 0;
  long double lastGain = 0;
  long double levelGain = 0;
  // kRegistered or kFailed: the samples the level compared at its start
  // and its histogram's bins when they were fewer than
  // kSamplesPerHistogramBin a bin (bins 0 otherwise).
  long long shortSamples = 0;
  int shortBins = 0;
};

// How a front end reads and reports a level's sampling.
enum class LevelSamplingAxes {
  // Negative values on all four axes count voxels of the target (frames on
  // the time axis); the line prints the three spatial spacings in mm.
  kAllFour,
  // Negative values up to the target's dimension count its voxels; the line
  // also prints the time spacing in ms.
  kImageDimension,
};

// Sets the sampling of `level` (reg.fSampling[level], a valid level) on
// metric: negative values become millimetres of the pristine target's voxels
// as `axes` says (written back into the record), the grids are checked
// (CheckSamplingGrids) and the spacings given to metric.SetSamplingPhysical,
// then (verbosity above 0) "success: physical sampling ..." is printed. False
// when the grid check fails (after its "error: " line) or the metric refuses
// a spacing.
bool SetLevelSampling(kvrRegistrationStruct& reg, kvrMetricBase& metric, int level, LevelSamplingAxes axes);

// The target's grid as the scale checks see it: its edges in world mm (grid
// axis k's voxel vector times its count less one) and the coarsest voxel of
// either image. A stretch along a direction across which the box is so thin
// that the stretch moves none of its points by that voxel (the thickness of
// a slab of a few slices, which says nothing of the scale across it) is not
// judged: the points sampled end where they were, whatever its value.
struct RegTargetBox {
  double edges[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  double coarsestVoxelMm = 0.0;
  bool known = false;
  // A target or source of a few slices (kvrSliceGeometry::IsSlab), in the
  // frame the transformation maps (the source's: its own world): the result
  // is said to move it along its normal when it carries it, against the
  // start, by more than its thickness (RegLevelTally::Finish).
  bool slabIsTarget = false;
  bool slabIsSource = false;
  kvrSliceGeometry::Slab slab;
};

// The box of the record's target (as the transformation maps it: in the
// frame the run searches in) and the coarsest voxel of the target and the
// source, along the axes on which each has more than one voxel; not known
// when an image is empty.
RegTargetBox RegTargetBoxOf(const kvrRegistrationStruct& reg);

// How much of two images lies over each other at a map from target world to
// source world (mm): the larger of the share of the target's grid points
// that map inside the source's grid and the share of the source's grid points
// that map back inside the target's (a small image wholly over a larger one
// lies over it whichever the roles), each judged along the axes on which the
// other image has more than one voxel (within half a voxel of its edge
// points); and the distance from the target's grid centre, mapped, to the
// source's. Up to 17 points along each grid axis are judged. A map that
// cannot be inverted is judged by the target's points alone. Not known when
// an image is empty.
struct RegOverlap {
  double share = 1.0;
  double centresMm = 0.0;
  bool known = false;
};
RegOverlap RegOverlapOf(const kvrImageDataT<short>& target, const kvrImageDataT<short>& source,
                        const double map[4][4]);

// Images of one subject registered lie mostly over each other; a start or a
// result that leaves less than this share of the smaller over the larger
// (RegOverlap) is said.
constexpr double kLeastOverlapShare = 0.2;

// A start that leaves less than this share of the images over each other
// (RegOverlap) is far off: its result is judged against the grids' centres
// together (RegResultHoldsAgainstPlainStarts).
constexpr double kFarStartShare = 0.7;

// The bookkeeping of a run's level loop: how many levels compared
// something, and the outcome of the last of them.
struct RegLevelTally {
  int compared = 0;
  int lastLevel = 0;
  RegLevelResult last;
  // The linear part of the transformation at the start of the run.
  double startLinear[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double startOffset[3] = {0, 0, 0};  // where the start maps the origin
  bool startKnown = false;
  // The target's box, when noted: the scales are judged where they move its
  // points (RegTargetBox).
  RegTargetBox box;
  // The start's map from target world to source world (an affine or matrix
  // transformation; startKnown).
  double startMap[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // What holds a level gone astray when the steps themselves are at fault
  // (FirstLengthAdvice); empty: a shorter -length or fewer -steps there.
  std::string stepAdvice;
  // Notes the transformation the run starts from (before its first level);
  // any but an affine or matrix transformation leaves the scales unjudged.
  void NoteStart(const kvrTransformBase& start);
  // Counts level's outcome: a registered level compared something and is the
  // last so far; a skipped one leaves the tally as it is. False for a failed
  // level: the run stops without a result. So it stops, after an "error: "
  // line naming the level and the stretches, when the start was noted and
  // the registered level left `transform` (slice: the images are slices)
  // stretching the target beyond kLeastPlausibleScale to
  // kGreatestPlausibleScale against it: a search gone astray, as one that
  // carried the images apart.
  bool Count(int level, const RegLevelResult& result, const kvrTransformBase* transform = nullptr,
             bool slice = false);
  // FinishRegistrationLevels on the tally, for a run of `levels` levels;
  // then, when the start was noted and a level compared something, the scale
  // check of WarnFarScales on `result` (slice: the images are slices), and
  // WarnSlabMovedAcross on the box's slab.
  bool Finish(int levels, const kvrTransformBase* result = nullptr, bool slice = false) const;
};

// After the levels, in the frame the run searched in: a "warning: " line
// when the result (`result`, an affine or matrix transformation) leaves less
// than kLeastOverlapShare of the images over each other, or, when a level
// compared something, the start (tally.startMap) did: either line gives the
// share and how far the centres lie apart, and names -pre 2 (the grids'
// centres) and -pre 3 (the intensity centres) unless the run started so
// (with a clause when the grids' axes lie in another order as placed: a
// centre start does not turn them).
// The images judged are the target and the source as read (their pristine
// copies where the record holds them).
void RegWarnLittleOverlap(const kvrRegistrationStruct& reg, const RegLevelTally& tally,
                          const kvrTransformBase* result);

// After the levels of a run that compared something, the similarity of the
// result (the record's affine transformation, in the run's frame) against
// that of a plain start it did not take, unsearched, on the last level's
// samples:
// - two volumes, one with no placement of its own lying turned against the
//   other (kvrImagePairRelation::TurnedGridLaidAlike, said before the run):
//   the unplaced grid laid as the placed one is;
// - a run that did not start by the centres, volumes and slices alike, whose
//   start left less than kFarStartShare of the images over each other or
//   whose result leaves less than kLeastOverlapShare: the grids' centres
//   together (-pre 2).
// Where the plain start compares better, the run ended where no search from
// its start leads back: an "error: " line giving both values and what to
// give instead (the file's placement; -pre 2 or -pre 3), and false. True
// otherwise, the transformation as it was.
bool RegResultHoldsAgainstPlainStarts(kvrRegistrationStruct& reg, const RegLevelTally& tally);

// Runs level reg.iCurrentRegistration whose metrics are set up: prepares the
// level's images (RegForwardTransformNScaleGaussianForMultiResolution), loads
// the level into the optimiser (SetRegOptimizer) and runs it, printing
// (verbosity above 0) "success: Run over! from t0 to t1 using n seconds!".
// A level whose samples all hold one value on the target's side or on the
// source's (kvr::SurveyMetricSamples at the start transformation) has nothing
// to compare: it is skipped, the transformation kept, after a "warning: " line
// naming the level and the value. A level measured by one mutual information
// whose samples (inside the masks, mapping inside the source) are fewer than
// kSamplesPerHistogramBin times its histogram's bins gets a "warning: " line
// naming the level, the samples and the bins, and runs. kFailed, after an "error: ... no result
// saved" line, when the images cannot be prepared (nothing is run on them) or
// the optimiser cannot evaluate the similarity: what is left then is no
// registration.
RegLevelResult RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg);

// Samples a histogram bin needs at a level (see docs/kvralign.md, schedules).
constexpr int kSamplesPerHistogramBin = 16;
// Samples a level measured by one measure of no histogram (correlation,
// squared differences) needs for each parameter of the affine map: the
// README's 2-D line with -cc or -ssd on the example slices as sections of
// 0.01 to 0.04 mm pixels, three to five levels under 48 samples, ended 8.8
// to 121 pixels off with status 0; of 0.06 mm, its first two levels of 25
// samples and the rest of 72 or more, 0.07 to 0.2 pixels.
constexpr int kSamplesPerParameter = 8;
// The coarsest a run's finest level may sample the target, in its voxels,
// under one measure of no histogram and a schedule made for voxels more than
// twice the target's: the README's 3-D line with -cc on the head as voxels
// of 0.5 to 4 mm (its finest level every 5.3 to 0.7 voxels) ended within
// 0.42 mm of the known map, as voxels of 0.2 to 0.7 mm (7.6 to 26 voxels)
// 0.7 to 7.8 mm off; its 2-D line on sections of 0.05 mm pixels (15 pixels)
// 5 to 132 pixels off, with status 0.
constexpr double kFinestLevelVoxels = 6.0;

// What a front end's -length is: kvralign's first value a length in mm (the
// later ones multiples of the step it sets), the generic front end's a step
// of mm, degrees and scalings in the image's unit.
enum class RegLengthUnit { kFirstLengthInMm, kStepInImageUnit };

// Before the levels: false, after an "error: " line naming -sub, the target's
// pixel size and what to give, when most levels of the run
// (reg.iNoOfRegistrations of them) sample the target too sparsely to
// search: more than half of them, and two or more, compare fewer than
// kSamplesPerHistogramBin samples a bin of their histogram (a level measured
// by one mutual information; by one measure of no histogram, fewer than
// kSamplesPerParameter for each parameter of the affine map, 6 on a slice,
// 12; else fewer than the parameters), or none compares a sample a bin; or
// when a level's grid puts no sample inside the target mask (the run would
// fail at that level, comparing nothing). The samples are
// counted on the level's grid over the target (a negative -sub in target
// voxels) inside the target mask: what the sampling leaves, whatever the
// start. The line gives the values to run with: the schedule's lengths in
// mm times the ratio of the target's voxel to the voxel the README's lines
// are made for (1 mm pixels for a slice, 2 mm voxels for a volume; as
// `lengths` says the front end takes them) where the levels so scaled
// compare enough, else a sampling in voxels that suffices at each short
// level (and fewer bins where every voxel does not), counted on the samples
// the levels compare at the start (inside the masks, mapping inside the
// source). A schedule scaled for the target's voxels already (scaled once
// more, a spacing would fall below half the smallest voxel) is judged as on
// the voxels it is made for: its levels short only warned, unless the mask
// of a single-slice target leaves most of them short of a histogram of 32
// bins or more with the B-spline window: then the line names the mask and
// the least -masktdi that leaves at most half of them short (a mask no
// growth helps is left to the warnings). A run with fewer levels short is
// left to RunRegistrationLevel's warning.
bool RegLevelsSampleEnough(const kvrRegistrationStruct& reg, RegLengthUnit lengths);

// Before the levels: false, after an "error: " line naming the source, its
// thickness, the first level that samples the target past it and the -sub
// to give (the target's axis across the source sampled every third of the
// thickness at each level, the others twice as finely as given), when the source is a few
// slices thinner across them than some level samples a target that extends
// beyond that spacing (kvrSliceGeometry::SampledPastTheSource): that level's
// samples fall inside the source only by chance, however the images lie.
// A single slice crossing a slab at more than kGenericFrontEndCrossingDegrees
// (that the sampling lets run) under the generic front end's steps
// (`lengths` kStepInImageUnit) is refused alike, the line giving kvralign's
// command with kReadmeSliceSchedule: that front end's schedule for slices
// ended 19 of 22 crossings of 30 to 60 degrees 1.1 to 7.4 mm off with status
// 0, and kvralign's lengths through it carry the slice off the slab.
bool RegLevelsSampleTheSource(const kvrRegistrationStruct& reg, RegLengthUnit lengths);
constexpr double kGenericFrontEndCrossingDegrees = 20.0;

// The README's 2-D schedule (kvralign's lengths).
constexpr const char* kReadmeSliceSchedule =
    "-pre 3 -Reg 5 -sub 4 4 1 -sub 4 4 1 -sub 2 2 1 -sub 1.2 1.2 1 -sub 0.75 0.75 1 -steps 20 -150 100 50 50 "
    "-length 0.12 8.33 2.5 1.5 0.3 -linesearch 1 -regular 1 1 1 2 2 -smootht -1 -1 -1 0 0 -smoothr -1 -1 -1 0 0 "
    "-MI 3 2 32";

// The README's 3-D schedule: the levels that bring a slab of a few slices
// beside a volume onto the map, through either front end.
constexpr const char* kSlabBesideAVolumeSchedule =
    "-Reg 4 -sub 12 12 12 -sub 12 12 12 -sub 8 8 8 -sub 5.3 5.3 5.3 -steps 5 100 80 50 -length 0.4 2.5 0.7 0.3 "
    "-linesearch 1 -regular 1 1 2 2 -smootht -1 -smoothr -1";

// Whether a slab of a few slices (kvrSliceGeometry::IsSlab) beside a volume,
// either the target or the source, is run under levels that hold it: four
// levels or more, each smoothing both images to their own scale (-smootht -1
// -smoothr -1). True for any other pair, for a line of no level and for a
// start read from a file (-pre 0: from a start 1.8 mm off the map, the
// README's one-level refinement brought each of those slabs within 0.82 mm
// in kvralign, the README's 3-D schedule within 1.95). False
// after an "error: " line naming the slab and kSlabBesideAVolumeSchedule:
// across so few slices the images hold little to place a slab by, and
// shorter or unsmoothed schedules leave it off the map (slabs of 3 to 12
// slices of 1 to 3 mm beside the example head from a start 25 mm away,
// either role: the generic front end's two-level line ended 30 of 72 of them
// 2 to 11 mm off with status 0, 8 of them after the sampling refusal's
// values, with generic warnings at most; with 100 and 80 steps 4, smoothed
// 7, the README's levels unsmoothed 6, up to 25 mm; kvralign under that
// two-level line 87 of 108 slab targets 2 to 11 mm off, under the README
// line's first two levels 37 of 108 up to 5 mm; the README's 3-D schedule
// none, every slab within 1.4 mm in either front end). Both front ends call
// it before the levels.
bool RegSlabBesideAVolumeHasItsSchedule(const kvrRegistrationStruct& reg);

// A single slice crossing a slab source at more than this many degrees
// (and sampled within it) is placed by a strip that a search from one start
// may not hold (RegLevelsSampleTheSource, RegRunLevelsFromTheStarts): between
// the steepest crossings measured to land (30 degrees) and the first
// measured to miss (44).
constexpr double kSteepCrossingDegrees = 35.0;

// Whether the target is a single slice crossing a slab source at more than
// kSteepCrossingDegrees within the slice's extent, sampled within the slab
// (what RegLevelsSampleTheSource lets run with its line).
bool RegSteepSlabCrossing(const kvrRegistrationStruct& reg);

// Two results of one pair whose maps send the target grid's centre and
// corners this many mm apart on average or more are two places. A slice
// crossing a slab is held by a strip, and where it lies out of it by little:
// two results within 0.6 mm of the map over the strip (200 mm slices
// beside slabs of 4 to 36 mm at 44 to 60 degrees) lay up to 3.5 mm apart so
// measured, a result 5 mm or more off lay 12 mm or more from one that landed.
constexpr double kStartsAgreeMm = 6.0;
// The better of two such results holds where its similarity exceeds the
// other's by this share of the better value or more (normalised mutual
// information: a result that landed compared 11.7 to 22 % better than one
// 5 to 17 mm off; two results both off, 0.3 to 6.4 % apart).
constexpr double kStartsTellApart = 0.09;
// Two volumes, one shorter than this share of the other's extent along an
// axis, are a part beside a whole: their centres together place the part by
// its centre alone (thirds of the example head as the source or the target,
// -pre 3 and the README's 3-D line: 6 of 18 ended 21 to 62 mm off with
// status 0, all 18 within 0.4 mm of the map over the part from the headers'
// placement; halves under the generic front end's short line: 9 of 12
// ended 4.5 to 30 mm off, none more than 2.3 mm from the headers').
constexpr double kPartOfTheWholeRatio = 2.0 / 3.0;

// Runs `levels` (the front end's level loop on reg.pTransform, counting into
// the tally it is given; false when the run cannot go on) from the run's
// start. A single slice crossing a slab steeply (RegSteepSlabCrossing) is
// run again from a second start, the first's linear part with the grids'
// centres together (the intensity centres where the line started so), by
// `world` in the frame the run searches in; the two results are compared on
// the similarity of the second run's last level:
// - where they send the target's grid centre and corners within
//   kStartsAgreeMm of each other, the first is kept as it was;
// - otherwise, where one compares better by kStartsTellApart of its value
//   or more, that one is kept, after a "warning: " line naming both and
//   their similarities;
// - otherwise false, after an "error: " line: the run cannot tell where the
//   strip holds the slice, no result saved.
// A single-slice target whose start (not the centres: -pre 2, -pre 3) left
// less than kFarStartShare of the images over each other is run again too,
// from the start's linear part with the intensity centres together, unless
// the grids' centres outdo its result with no search (that is said by
// RegResultHoldsAgainstPlainStarts): where the second result lies
// kStartsAgreeMm or more from the first and compares better, false, after
// an "error: " line giving the start's share, both similarities and -pre 3
// in the start's place (a search from a start far off that ends on another
// likeness of a slice is not outdone by the centres unsearched: the example
// slices started 60 mm off ended 8 to 30 mm off); otherwise the first is
// kept as it was. A single-slice target beside a single slice started so
// from nearer (the grids' centres kStartsAgreeMm or more apart) is run again
// alike where the second start, unsearched, outdoes its result (a line too
// short to leave a start that left most of the images over each other ends
// where it started), and refused alike, the line naming that comparison and
// the schedules for slices that start by -pre 3.
// Two volumes put together by their centres (-pre 2, -pre 3, nothing added
// to the start), one shorter than kPartOfTheWholeRatio of the other along
// one of the target's axes, where the headers lay them mostly over each
// other (kFarStartShare) kStartsAgreeMm or more from the centres' start, are
// run again from the headers' placement: where the results lie
// kStartsAgreeMm or more apart, the one that compares better is kept after a
// "warning: " line naming the part, both runs and their similarities (and,
// the headers' kept, that the line without the centres' -pre gives it).
// Such a part whose headers leave less than kFarStartShare of the images
// over each other is not run again: its result is kept after a "warning: "
// line naming the part and the headers' overlap, with a start from a rough
// map (-pre 0 FILE) as what starts it where the part lies.
// `tally` is left as the kept run counted it. A run whose second start
// fails keeps the first.
bool RegRunLevelsFromTheStarts(kvrRegistrationStruct& reg, kvrTargetCentredWorld& world, RegLevelTally& tally,
                               const std::function<bool(RegLevelTally&)>& levels);

// Pixel sizes this many times apart between the target and the source are
// named (RegWarnPixelSizesFarApart).
constexpr double kPixelSizesFarApart = 100.0;

// Before the levels: a "warning: " line naming both images' smallest pixel
// sizes when one is kPixelSizesFarApart times the other or more (one header
// in mm with values meant in micrometres, a picture of 1 mm pixels beside a
// section of micrometre pixels): the run goes on with the sizes as read,
// and what fails after it (a scale or length gone astray) is then read
// against them.
void RegWarnPixelSizesFarApart(const kvrRegistrationStruct& reg);

// kvralign's first -length is a length in mm and every level's steps are
// multiples of it: when it spans more than two of the target's smallest
// voxels, voxels of under 0.1 mm (a schedule made for 1 mm pixels on
// sections of micrometre pixels with only its -sub in pixels), what to give
// instead ("the first -length, 0.12 mm, spans 24 of the target's pixels
// ... (-length 0.0006 ..."); else empty.
std::string FirstLengthAdvice(const kvrRegistrationStruct& reg);
// A result that stretches the target by less than the least or more than the
// greatest of these (against its start) is said to be suspect.
constexpr double kLeastScale = 0.5;
constexpr double kGreatestScale = 2.0;
// Beyond these no two images of one subject differ (a head is not shrunk to
// a tenth): a level that ends there has gone astray, and the run fails.
constexpr double kLeastPlausibleScale = 0.1;
constexpr double kGreatestPlausibleScale = 10.0;

// Whether the record's target is a single slice (a 2-D image, or one voxel
// along one of its grid axes).
bool RegTargetIsASlice(const kvrRegistrationStruct& reg);

// Whether `result`'s linear part against `start` (3 x 3, world to world)
// stretches the target, along each of its principal axes, by `least` to
// `greatest`; `text` gets the stretches ("2.4 x 2.2"; of a slice, the two in
// its plane: the one nearest 1 is left out). A stretch that moves no point of
// `box` (when given and known) by more than its coarsest voxel is taken as
// within. True, with no text, when either matrix cannot be read or inverted.
bool ScalesAgainstStart(const double start[3][3], const kvrTransformBase& result, bool slice, double least,
                        double greatest, std::string* text, const RegTargetBox* box = nullptr);

// A "warning: " line when `result`'s linear part against `start` (3 x 3,
// world to world) stretches the target, along one of its principal axes, by
// less than kLeastScale or more than kGreatestScale; it names the stretches
// (of a slice, the two in its plane: the one nearest 1 is left out; with
// `box`, as ScalesAgainstStart judges them).
void WarnFarScales(const double start[3][3], const kvrTransformBase& result, bool slice,
                   const RegTargetBox* box = nullptr);

// How far `result` carries the box's slab along its normal against the start
// (linear part `start`, origin mapped to `offset`): a slab target's centre
// as the two map it, read back in the target's frame through the start; a
// slab source, the target point the start puts at its centre as the result
// maps it. -1 when the box holds no slab or a map cannot be read.
double SlabMovedAcross(const double start[3][3], const double offset[3], const kvrTransformBase& result,
                       const RegTargetBox& box);
// A "warning: " line when SlabMovedAcross exceeds the slab's thickness:
// across a few slices the images hold little to place them by, and a search
// that slides a slab along its normal past its own thickness has likely lost
// it; names the distance, the thickness and what to check.
void WarnSlabMovedAcross(const double start[3][3], const double offset[3], const kvrTransformBase& result,
                         const RegTargetBox& box);

// After the level loop of a run with `levels` levels: false, after an
// "error: " line, when every level was skipped (nothing was compared); else
// true, with a "warning: " line when the last level that ran (`last`, level
// index `lastLevel`) stopped at its iteration limit while still rising, naming
// the options that give it room.
bool FinishRegistrationLevels(int levels, int compared, const RegLevelResult& last, int lastLevel);

}  // namespace kvr
