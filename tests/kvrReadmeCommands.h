#pragma once
// The command lines the README shows, as a test runs them: every line of a
// fenced ```sh block that begins with "kvralign", joined with the lines its
// trailing backslashes continue, split at white space. The tests run these
// tokens (with the program's path for "kvralign"), so a schedule changed in the
// README is the schedule tested, and a line that no longer runs fails a test.

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvrtest {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ReadmePath() { return std::string(KVR_SOURCE_DIR) + "/README.md"; }

// The kvralign command lines of `markdown`'s ```sh blocks, in order.
inline std::vector<std::vector<std::string>> ShellCommandLines(const std::string& markdown) {
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(markdown);
  std::string line, command;
  bool inShell = false, continued = false;
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      inShell = !inShell && line == "```sh";
      continue;
    }
    if (!inShell) continue;
    if (!continued && line.rfind("kvralign ", 0) != 0) continue;
    continued = !line.empty() && line.back() == '\\';
    command += (continued ? line.substr(0, line.size() - 1) : line) + " ";
    if (continued) continue;
    std::istringstream words(command);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    commands.push_back(tokens);
    command.clear();
  }
  return commands;
}

inline std::vector<std::vector<std::string>> ReadmeCommandLines() {
  return ShellCommandLines(ReadTextFile(ReadmePath()));
}

// The options of the README's command line whose target begins with
// `targetPrefix` (the first such line), less the program, -target, -source
// and -o with their values: the schedule. Empty when there is no such line.
inline std::vector<std::string> ReadmeSchedule(const std::string& targetPrefix) {
  for (const std::vector<std::string>& c : ReadmeCommandLines()) {
    if (c.size() < 3 || c[1] != "-target" || c[2].rfind(targetPrefix, 0) != 0) continue;
    std::vector<std::string> schedule;
    for (std::size_t i = 1; i < c.size(); ++i) {
      if ((c[i] == "-target" || c[i] == "-source" || c[i] == "-o") && i + 1 < c.size())
        ++i;
      else
        schedule.push_back(c[i]);
    }
    return schedule;
  }
  return {};
}

}  // namespace kvrtest
