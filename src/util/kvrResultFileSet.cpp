#include "kvrResultFileSet.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>

#include "kvrFileUtils.h"

namespace {

thread_local kvrResultFileSet* activeSet = nullptr;

// An existing name that is neither a regular file nor a symbolic link (which
// the rename replaces).
bool IsSpecial(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

}  // namespace

kvrResultFileSet::kvrResultFileSet() : outer_(activeSet) { activeSet = this; }

kvrResultFileSet::~kvrResultFileSet() {
  if (!done_) Discard();
  activeSet = outer_;
}

kvrResultFileSet* kvrResultFileSet::Active() { return activeSet; }

void kvrResultFileSet::ProtectInput(const std::string& name) {
  if (!name.empty()) inputs_.push_back(name);
}

void kvrResultFileSet::Add(const std::string& temporary, const std::string& name) {
  for (auto& f : files_)
    if (f.second == name) {
      if (f.first != temporary) std::remove(f.first.c_str());
      f.first = temporary;
      return;
    }
  files_.emplace_back(temporary, name);
}

void kvrResultFileSet::Discard() {
  for (const auto& f : files_) std::remove(f.first.c_str());
  files_.clear();
  done_ = true;
}

bool kvrResultFileSet::Commit() {
  if (done_) return committed_;
  for (const auto& f : files_) {
    if (IsSpecial(f.second)) {
      std::cerr << "error: " << f.second << " is not a regular file\n";
      Discard();
      return false;
    }
    for (const std::string& input : inputs_)
      if (kvr::SameFile(f.second, input)) {
        std::cerr << "error: the result file " << f.second << " is the input image " << input << "; nothing written\n";
        Discard();
        return false;
      }
  }
  if (outer_ != nullptr) {
    for (const std::string& input : inputs_) outer_->ProtectInput(input);
    for (const auto& f : files_) outer_->Add(f.first, f.second);
    files_.clear();
    done_ = committed_ = true;
    return true;
  }
  // Renames cannot be one step: they start only once every file is complete.
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (std::rename(files_[i].first.c_str(), files_[i].second.c_str()) != 0) {
      std::cerr << "error: the result file " << files_[i].second << " could not be put in place\n";
      files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(i));
      Discard();
      return false;
    }
  files_.clear();
  done_ = committed_ = true;
  return true;
}

bool kvrResultFileSet::Place(const std::string& temporary, const std::string& name) {
  if (temporary == name) return true;
  if (activeSet != nullptr) {
    activeSet->Add(temporary, name);
    return true;
  }
  if (std::rename(temporary.c_str(), name.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}
