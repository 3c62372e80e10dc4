/*
 * Keeps a per-thread chain of result file sets through a thread-local pointer: each set records
 * the set that was active when it was made and restores it when it ends, so sets on one thread
 * must end in the reverse order of their making. A writer's temporary is first noted as pending,
 * then handed with its final name through Place into files_. Commit drops what is still pending,
 * checks every final name, and either passes files and inputs to the enclosing set or renames them
 * all; Discard removes whatever temporaries remain.
 */
#include "kvrResultFileSet.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kvrFileUtils.h"
#include "kvrResultNames.h"
#include "kvrTemporaryFileRegistry.h"

namespace {

thread_local kvrResultFileSet* activeSet = nullptr;

void RemoveTemporary(const std::string& temporary) {
  std::remove(temporary.c_str());
  kvrTemporaryFileRegistry::Untrack(temporary);
}

}  // namespace

kvrResultFileSet::kvrResultFileSet() : outer_(activeSet) {
  activeSet = this;
  kvrTemporaryFileRegistry::OpenSet();
}

kvrResultFileSet::~kvrResultFileSet() {
  if (!done_) Discard();
  activeSet = outer_;
  kvrTemporaryFileRegistry::CloseSet();
}

kvrResultFileSet* kvrResultFileSet::Active() { return activeSet; }

void kvrResultFileSet::ProtectInput(const std::string& name) {
  if (!name.empty()) inputs_.push_back(name);
}

void kvrResultFileSet::NoteTemporary(const std::string& temporary) {
  if (activeSet == nullptr || temporary.empty()) return;
  activeSet->pending_.push_back(temporary);
  kvrTemporaryFileRegistry::Track(temporary);
}

void kvrResultFileSet::Add(const std::string& temporary, const std::string& name) {
  // Leaving pending_ keeps Commit's sweep of pending temporaries from deleting this handed-over
  // file.
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i] == temporary) {
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  kvrTemporaryFileRegistry::Track(temporary);
  // A second file for one final name replaces the first; the old temporary is removed unless it is
  // the same path.
  for (auto& f : files_)
    if (f.second == name) {
      if (f.first != temporary) RemoveTemporary(f.first);
      f.first = temporary;
      return;
    }
  files_.emplace_back(temporary, name);
}

void kvrResultFileSet::Discard() {
  for (const auto& f : files_) RemoveTemporary(f.first);
  // Temporaries whose writer failed or never handed them over.
  for (const std::string& t : pending_) RemoveTemporary(t);
  files_.clear();
  pending_.clear();
  done_ = true;
}

bool kvrResultFileSet::Commit() {
  // A repeated Commit, or one after Discard, returns the first outcome and touches no file.
  if (done_) return committed_;
  for (const std::string& t : pending_) RemoveTemporary(t);
  pending_.clear();
  for (const auto& f : files_) {
    // Every name is checked before any rename, so one refused name leaves all final names
    // untouched.
    if (!kvr::ResultNameFits(f.second, inputs_)) {
      Discard();
      return false;
    }
  }
  // An inner set renames nothing: its pairs go to the enclosing set through Add.
  if (outer_ != nullptr) {
    for (const std::string& input : inputs_) outer_->ProtectInput(input);
    for (const auto& f : files_) outer_->Add(f.first, f.second);
    files_.clear();
    done_ = committed_ = true;
    return true;
  }
  // Renames cannot be one step: they start only once every file is complete,
  // and a signal waits until all are done. Only the renames run in that
  // window: a signal handler spinning on another thread may hold a lock that
  // the untracking (which frees) or a message would wait for. A temporary
  // still tracked after its rename is gone, so a handler's removal of it
  // finds nothing.
  std::size_t renamed = 0;
  {
    kvrTemporaryFileRegistry::Renaming renaming;
    for (; renamed < files_.size(); ++renamed)
      if (std::rename(files_[renamed].first.c_str(), files_[renamed].second.c_str()) != 0) break;
  }
  for (std::size_t i = 0; i < renamed; ++i) kvrTemporaryFileRegistry::Untrack(files_[i].first);
  // Renamed pairs are dropped before Discard so that only temporaries still on disk are removed:
  // with three files and the second failing, renamed is 1 and Discard removes the second and
  // third.
  if (renamed < files_.size()) {
    std::cerr << "error: the result file " << files_[renamed].second << " could not be put in place\n";
    files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(renamed));
    Discard();
    return false;
  }
  files_.clear();
  done_ = committed_ = true;
  return true;
}

bool kvrResultFileSet::Append(const std::string& name, const std::string& text) const {
  std::size_t input = 0;
  switch (kvr::AppendToRegularFile(name, text, inputs_, &input)) {
    case kvr::AppendOutcome::kAppended:
      return true;
    case kvr::AppendOutcome::kNotRegular:
      std::cerr << "error: " << name << " is not a regular file\n";
      return false;
    case kvr::AppendOutcome::kProtected:
      std::cerr << "error: the result file " << name << " is the input image " << inputs_[input] << "; nothing written\n";
      return false;
    case kvr::AppendOutcome::kCannotOpen:
    case kvr::AppendOutcome::kCannotWrite:
      break;
  }
  std::cerr << "error: cannot append to " << name << ": " << std::strerror(errno) << "\n";
  return false;
}

bool kvrResultFileSet::Place(const std::string& temporary, const std::string& name) {
  if (temporary == name) return true;
  if (activeSet != nullptr) {
    activeSet->Add(temporary, name);
    return true;
  }
  // Without an active set the rename is immediate; on failure the temporary is removed so no
  // partial file lingers.
  if (std::rename(temporary.c_str(), name.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}
