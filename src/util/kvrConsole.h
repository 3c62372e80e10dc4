#pragma once
// Verbosity level, start-up banner, argument echo and point-coordinate files.

#include <string>

// Process-wide verbosity: above 0 enables "success: " lines, above 1 also
// "debug: " lines. 1 at start.
extern int glbVerboseOutput;

namespace kvr {

// Set glbVerboseOutput from every "-v" (optionally followed by a value) among
// argv[1..argc-1]; the last one wins.
void echo_verbose(int argc, char** argv);
// echo_verbose, then the banner.
void echo_kvr(int argc, char** argv);
// The four-line banner on standard output, at every verbosity.
void echo_kvr();
// The command line on standard output when glbVerboseOutput is above 0.
void echo_arguments(int argc, char** argv);

// Read the point of the first content line of a point-coordinate file into
// xyz[0..2]. A line with two numbers sets x and y and leaves z unchanged.
// False (xyz unchanged) when the file cannot be opened or its first content
// line does not start with two or three numbers.
bool ReadOstiumCoordinateFromTxt(const std::string& filename, float* xyz);
// Append xyz[0..2] as one line "x \t y \t z\n" to the file.
bool AppendSaveOstiumCoordinateToTxt(const float* xyz, const std::string& filename);

}  // namespace kvr
