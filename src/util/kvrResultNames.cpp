#include "kvrResultNames.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "kvrFileUtils.h"

namespace {

// The folder a file name lies in: "." without one, "/" for a name at the root.
std::string FolderOf(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

bool IsInput(const std::string& name, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs)
    if (kvr::SameFile(name, input)) return true;
  return false;
}

}  // namespace

namespace kvr {

bool ResultNameFits(const std::string& name, const std::vector<std::string>& inputs) {
  struct stat st;
  // A link at a result name is replaced by the new file.
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    std::cerr << "error: " << name << " is not a regular file\n";
    return false;
  }
  for (const std::string& input : inputs)
    if (SameFile(name, input)) {
      std::cerr << "error: the result file " << name << " is the input image " << input << "; nothing written\n";
      return false;
    }
  return true;
}

bool CheckResultNames(const std::vector<std::string>& names, const std::vector<std::string>& inputs) {
  for (const std::string& name : names) {
    const std::string folder = FolderOf(name);
    struct stat st;
    const bool found = ::stat(folder.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
      const bool missing = !found && (errno == ENOENT || errno == ENOTDIR);
      std::cerr << "error: cannot write the result " << name << ": the folder " << folder
                << (found ? " is not a folder" : missing ? " does not exist" : std::string(": ") + std::strerror(errno))
                << "\n";
      return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      std::cerr << "error: cannot write the result " << name << " in the folder " << folder << ": "
                << std::strerror(errno) << "\n";
      return false;
    }
    if (!ResultNameFits(name, inputs)) return false;
  }
  return true;
}

void RemoveStaleResults(const std::vector<std::string>& names, const std::vector<std::string>& inputs) {
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (IsInput(name, inputs)) continue;
    if (std::remove(name.c_str()) != 0)
      std::cerr << "warning: the earlier result file " << name << " could not be removed: " << std::strerror(errno)
                << "\n";
  }
}

}  // namespace kvr
