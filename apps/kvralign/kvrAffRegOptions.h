#pragma once
// The option parser of kvralign: turns the command line into the contents of
// a registration record prepared by AffRegInitRegistrationRecord.

class kvrRegistrationStruct;

// Results of AffRegOptMetricArgumentReadin1.
enum kvrAffRegParseResult {
  // The record is filled; the metrics are registered in the container.
  KVR_AFFREG_PARSE_OK = 0,
  // A bad option or value, an unreadable extra image or mask or an unreadable
  // pre-alignment file. The reason was reported; the program reports
  // "error: set metric error" and ends with status 1.
  KVR_AFFREG_PARSE_FAILED = -1,
  // Images that cannot be registered together: target and source (or an image
  // and its mask, or an extra pair and the target) of different dimensions.
  // The line naming them says it all; the program ends with status 1 and no
  // further line.
  KVR_AFFREG_PARSE_REFUSED = -3,
  // The target, the source or one of their masks cannot be read, or the target
  // or the source is missing. The reason was reported; the program ends at once
  // with status -1 (255).
  KVR_AFFREG_PARSE_STOP = -2
};

// Five passes over argv[1..argc-1]: (1) images, masks, mask dilation, output
// name, save flag, region, number of levels and per-level smoothing; (2) the
// per-level sampling, step length, line search, regular rate and iterations;
// (3) the main metric and the histogram settings; (4) the extra image pairs
// with their weights and masks; (5) the pre-alignment. Then the images are
// checked and handed to the transformation, the pre-alignment is applied and
// every metric is registered with its weight in the record's container.
// Tokens no pass recognises are reported as warnings and skipped; an option
// whose values the line ends before (or a value list with no value) fails
// with an "error: " line naming it (an image option: the stop result).
int AffRegOptMetricArgumentReadin1(int argc, char** argv, kvrRegistrationStruct& reg);
