/*
 * Sets the process-wide verbosity from the command line, prints a framed start-up banner, echoes
 * the arguments, and reads or appends points in a coordinate text file. echo_kvr(argc, argv)
 * parses the verbosity before it prints, so later echo_arguments calls see the chosen level.
 * Reading takes the first line left with content after ParseStringLine splits off its comment.
 */
#include "kvrConsole.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kvrFileUtils.h"
#include "kvrNumberText.h"
#include "kvrStringUtils.h"
#include "kvrTextUtils.h"
#include "kvrVersion.h"

int glbVerboseOutput = 1;

namespace kvr {

void echo_verbose(int argc, char** argv) {
  if (argv == nullptr) return;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || std::strcmp(argv[i], "-v") != 0) continue;
    // A "-v" followed by a word that is_option does not accept takes that word through atoi (so
    // non-numeric text gives 0) and skips it; a "-v" at the end or before an option sets 1.
    if (i < argc - 1 && argv[i + 1] != nullptr && !is_option(argv[i + 1])) {
      glbVerboseOutput = std::atoi(argv[i + 1]);
      ++i;
    } else {
      glbVerboseOutput = 1;
    }
  }
}

void echo_kvr(int argc, char** argv) {
  echo_verbose(argc, argv);
  echo_kvr();
}

namespace {

// One banner line: "* " + text padded to 65 characters + " *".
std::string FramedLine(const std::string& text) {
  std::string body = text;
  // resize pads with spaces or cuts longer text, so every banner line is 69 characters plus the
  // line feed.
  body.resize(65, ' ');
  return "* " + body + " *\n";
}

}  // namespace

void echo_kvr() {
  const std::string frame = "* " + std::string(65, '*') + " *\n";
  std::string banner = frame;
  banner += FramedLine("  kvrproj image registration library, version " KVR_VERSION);
  banner += FramedLine("  affine, rigid and deformable alignment of medical images");
  banner += frame;
  std::cout << banner;
  std::cout.flush();
}

void echo_arguments(int argc, char** argv) {
  if (glbVerboseOutput <= 0 || argv == nullptr) return;
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) line += argv[i];
    // A null argument still adds its separating space.
    line += ' ';
  }
  line += '\n';
  std::cout << line;
  std::cout.flush();
}

bool ReadOstiumCoordinateFromTxt(const std::string& filename, float* xyz) {
  if (!kvr::CheckRegularFile(filename)) return false;
  std::ifstream in(filename.c_str());
  if (in.fail()) {
    std::cerr << "error: Open ostium file " << filename << " Failed!\n";
    return false;
  }
  in.seekg(0, std::ios::beg);
  char buffer[1024];
  std::string content, comment;
  bool found = false;
  while (in.good()) {
    buffer[0] = '\0';
    in.getline(buffer, sizeof(buffer));
    ParseStringLine(content, comment, std::string(buffer));
    trim_both(content);
    if (!content.empty()) {
      found = true;
      break;
    }
  }
  // A last line without a line feed is accepted; an over-long (truncated)
  // line or a failed stream is not.
  if (!found || in.fail() || in.bad()) {
    std::cerr << "error: no point coordinate found in ostium file " << filename << "\n";
    return false;
  }
  // x and y are required; a 2-D point line leaves z as it was. Whatever
  // follows the third number is ignored.
  float v[3];
  // Three numbers are tried first: "1.5 2 3" sets all of xyz, while "1.5 2" fails here and then
  // passes the two-number parse.
  const bool has_z = ParseLeadingFloats(content, v, 3);
  if (!has_z && !ParseFloatLine(content, v, 2)) {
    ReportNumberLine(filename, "point", content, "two or three finite numbers");
    return false;
  }
  xyz[0] = v[0];
  xyz[1] = v[1];
  if (has_z) xyz[2] = v[2];
  return true;
}

bool AppendSaveOstiumCoordinateToTxt(const float* xyz, const std::string& filename) {
  // Each call adds one line at the end of the file.
  return SaveString2FileAppend(FormatC("%f \t %f \t %f\n", static_cast<double>(xyz[0]),
                                       static_cast<double>(xyz[1]), static_cast<double>(xyz[2])),
                               filename);
}

}  // namespace kvr
