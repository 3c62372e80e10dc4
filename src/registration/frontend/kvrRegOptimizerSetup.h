#pragma once
// Loading the settings of the current registration level into an optimiser,
// and running one level.

class kvrMetricBase;
class kvrOptimizerGradient;
class kvrRegistrationStruct;

namespace kvr {

// Loads level L = reg->iCurrentRegistration into the gradient optimiser, in
// this order: save name, metric (the record's metric slot), regridding
// portion, transformation, differential transformation, regular rate, maximum
// steps (a negative count switches the no-gain stop off), search length, and
// the line search (on when the level's value is above 0). The minimum step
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

// The bookkeeping of a run's level loop: how many levels compared
// something, and the outcome of the last of them.
struct RegLevelTally {
  int compared = 0;
  int lastLevel = 0;
  RegLevelResult last;
  // Counts level's outcome: a registered level compared something and is the
  // last so far; a skipped one leaves the tally as it is. False for a failed
  // level: the run stops without a result.
  bool Count(int level, const RegLevelResult& result);
  // FinishRegistrationLevels on the tally, for a run of `levels` levels.
  bool Finish(int levels) const;
};

// Runs level reg.iCurrentRegistration whose metrics are set up: prepares the
// level's images (RegForwardTransformNScaleGaussianForMultiResolution), loads
// the level into the optimiser (SetRegOptimizer) and runs it, printing
// (verbosity above 0) "success: Run over! from t0 to t1 using n seconds!".
// A level whose samples all hold one value on the target's side or on the
// source's (kvr::SurveyMetricSamples at the start transformation) has nothing
// to compare: it is skipped, the transformation kept, after a "warning: " line
// naming the level and the value. kFailed, after an "error: ... no result
// saved" line, when the images cannot be prepared (nothing is run on them) or
// the optimiser cannot evaluate the similarity: what is left then is no
// registration.
RegLevelResult RunRegistrationLevel(kvrOptimizerGradient& optimizer, kvrRegistrationStruct& reg);

// After the level loop of a run with `levels` levels: false, after an
// "error: " line, when every level was skipped (nothing was compared); else
// true, with a "warning: " line when the last level that ran (`last`, level
// index `lastLevel`) stopped at its iteration limit while still rising, naming
// the options that give it room.
bool FinishRegistrationLevels(int levels, int compared, const RegLevelResult& last, int lastLevel);

}  // namespace kvr
