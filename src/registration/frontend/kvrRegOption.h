#pragma once
// The generic registration front end of the library: one call runs a whole
// registration from a command line (the affine kinds), for other front ends
// to call with their own arguments.

#include <string>

namespace kvr {

// Parses the command line into a registration record, sets up the affine
// transformation with its pre-alignment, the main metric (normalised mutual
// information with volume constraints unless a metric option replaces it) and
// the conjugate-gradient optimiser, runs the levels and saves the
// transformation and the resampled source under the "-o" name (with
// "-midresult", also the ten intermediate images), or with "-value <text>"
// appends "<value>\t<text>\n" to the "-o" file instead. The kind is rigid
// unless "-aff", "-scale" or "-skew" says otherwise; "-ffd" and
// "-localaffines" are refused. After the parsers have run, each argument that
// none of them took gives one "warning: argument \"...\" not recognised,
// ignored" line on standard error, and the run goes on.
// Returns 0 on success; -1 for bad options, unreadable or missing images, a
// refused kind or pre-alignment, a metric that refuses its set-up, or result
// names that cannot be written (no "-o" name, a folder that does not exist, a
// name that is a folder or special file or would replace an input image: the
// names of every file the run would write are checked before the work), an
// "error: " line each time; 1, after an "error: " line and without any result
// file, when the registration or its results fail (a level's optimiser cannot
// evaluate the similarity, the result is not finite, a sampling grid is too
// fine, a file cannot be written). Never ends the process.
int reg_option(int argc, char** argv);

// Writes the help lines to standard output: the usage line, the kinds, the
// main options with their defaults (the rigid kind unless "-aff", "-scale" or
// "-skew" is given), then the additional options.
void RegHELP();

// The argument after the first "-value" (from index 1) that has one: true with
// it in `text`; false, `text` unchanged, when there is none.
bool RegComputeSimilarity(int argc, char** argv, std::string& text);

}  // namespace kvr
