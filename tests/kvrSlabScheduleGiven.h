#pragma once
// The schedule a slab-beside-a-volume refusal gives, as words to run, in
// either front end:
//
//   r = Run(Concat(files, shortLine));        // refused
//   r = Run(Concat(files, ScheduleGiven(r.err)));

#include <sstream>
#include <string>
#include <vector>

namespace kvrtest {

// `a` followed by `b`.
inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The words of the schedule a refusal gives in place of the line's levels.
inline std::vector<std::string> ScheduleGiven(const std::string& err) {
  const std::string lead = "in place of the line's levels: ";
  const std::size_t from = err.find(lead), to = err.find(" (those slabs");
  std::vector<std::string> words;
  if (from == std::string::npos || to == std::string::npos || to < from) return words;
  std::istringstream text(err.substr(from + lead.size(), to - from - lead.size()));
  for (std::string w; text >> w;) words.push_back(w);
  return words;
}

}  // namespace kvrtest
