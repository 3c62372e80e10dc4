#include "kvrResultNames.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "kvrFileUtils.h"
#include "kvrStringUtils.h"

namespace {

// The folder a file name lies in: "." without one, "/" for a name at the root.
std::string FolderOf(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The save name's last component (after its last "/").
std::string LastComponent(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// An extension that, alone, leaves a transformation's file without a name:
// ".aff" and ".mtx" are replaced by the writer's own, ".mat" and ".matrix"
// are kept as the whole name.
bool IsTransformExtensionAlone(const std::string& component) {
  if (component.size() < 2 || component[0] != '.' || component.find('.', 1) != std::string::npos) return false;
  const std::string e = kvr::str_get_lowercase(component.substr(1));
  return e == "aff" || e == "mtx" || e == "mat" || e == "matrix";
}

bool IsInput(const std::string& name, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs)
    if (kvr::SameFile(name, input)) return true;
  return false;
}

}  // namespace

namespace kvr {

bool SaveNameHasFileName(const std::string& name) {
  const std::string last = LastComponent(name);
  return !last.empty() && last != "." && last != ".." && !IsTransformExtensionAlone(last);
}

bool CheckSaveName(const std::string& name) {
  if (SaveNameHasFileName(name)) return true;
  const std::string last = LastComponent(name);
  const std::string folder = name.substr(0, name.size() - last.size());
  // A name for the same place with a file name: "res" in the folder meant,
  // before the extension given alone.
  const std::string suggestion = last == "." || last == ".." ? name + "/res"
                                 : last.empty()                 ? name + "res"
                                                                : folder + "res" + last;
  std::cerr << "error: the save name \"" << name
            << "\" has no file name: its results would be hidden files named by their extensions alone; give one, "
               "as \""
            << suggestion << "\"\n";
  return false;
}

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
