#include "kvrResultFileSet.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include "kvrFileUtils.h"

namespace {

thread_local kvrResultFileSet* activeSet = nullptr;

// An existing name that is neither a regular file nor a symbolic link (which
// the rename replaces).
bool IsSpecial(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

// ---------------------------------------------------------------------------
// Temporaries removed on a signal
//
// The handler reads a fixed table of C strings through lock-free atomics and
// takes no lock. Writers change the table under a mutex with the signals
// blocked on their thread, so a handler never runs on a thread that holds it.
// A string taken out of the table is freed only when no handler is at work:
// a handler raises `removing` before it reads the table, a writer clears the
// entry before it reads `removing` (both sequentially consistent), so one of
// them sees the other.

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Temporaries held at once; a signal leaves any beyond these.
constexpr std::size_t kSlots = 4096;

static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler reads these");

std::atomic<char*> slots[kSlots];      // static storage: all null
std::atomic<int> removing{0};          // handlers at work (left raised when the signal ends the process)
std::atomic<int> committing{0};        // commits renaming their files
std::mutex slotsMutex;

struct sigaction previous[kSignalCount];
bool installed[kSignalCount];
int openSets = 0;
std::mutex installMutex;

void Pause(long nanoseconds) {
  struct timespec t = {0, nanoseconds};
  ::nanosleep(&t, nullptr);
}

// The signals the sets handle, blocked on the calling thread while alive.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

void Track(const std::string& temporary) {
  {
    BlockedSignals blocked;
    std::lock_guard<std::mutex> lock(slotsMutex);
    for (auto& s : slots) {
      const char* p = s.load();
      if (p != nullptr && temporary == p) return;
    }
    char* copy = ::strdup(temporary.c_str());
    if (copy == nullptr) return;
    std::atomic<char*>* free = nullptr;
    for (auto& s : slots)
      if (s.load() == nullptr) {
        free = &s;
        break;
      }
    if (free == nullptr) {
      ::free(copy);
      return;
    }
    free->store(copy);
  }
  // A handler on another thread is removing the temporaries before the
  // process ends: the file is not begun (when the handler's signal lets the
  // process go on, neither does this).
  while (removing.load() > 0) Pause(1000000);
}

void Untrack(const std::string& temporary) {
  BlockedSignals blocked;
  std::lock_guard<std::mutex> lock(slotsMutex);
  for (auto& s : slots) {
    char* p = s.load();
    if (p != nullptr && temporary == p) {
      s.store(nullptr);
      if (removing.load() == 0) ::free(p);
      return;
    }
  }
}

void RemoveTracked() {
  for (auto& s : slots) {
    const char* p = s.load();
    if (p != nullptr) ::unlink(p);
  }
}

int SignalIndex(int signal) {
  for (int k = 0; k < kSignalCount; ++k)
    if (kSignals[k] == signal) return k;
  return -1;
}

extern "C" void RemoveTemporariesOnSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  removing.fetch_add(1);
  // Renames under way on another thread end first (the committing thread
  // blocks these signals, so it is never this one).
  while (committing.load() > 0) Pause(1000000);
  RemoveTracked();
  const int k = SignalIndex(signal);
  struct sigaction before;
  memset(&before, 0, sizeof(before));
  before.sa_handler = SIG_DFL;
  if (k >= 0) before = previous[k];
  const bool siginfo = (before.sa_flags & SA_SIGINFO) != 0;
  if (k >= 0 && (siginfo ? before.sa_sigaction != nullptr
                         : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN)) {
    // The handler found at installation decides what the signal does.
    removing.fetch_sub(1);
    if (siginfo)
      before.sa_sigaction(signal, info, context);
    else
      before.sa_handler(signal);
    errno = savedErrno;
    return;
  }
  // The process ends. A writer on another thread that took its temporary
  // name just before the removal may still create the file: look once more.
  Pause(20000000);
  RemoveTracked();
  struct sigaction standard;
  memset(&standard, 0, sizeof(standard));
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  // Blocked while this handler runs: delivered, with its default effect, as
  // soon as the handler returns.
  ::raise(signal);
  errno = savedErrno;
}

bool IsOurs(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == RemoveTemporariesOnSignal;
}

void OpenSet() {
  std::lock_guard<std::mutex> lock(installMutex);
  if (openSets++ > 0) return;
  for (int k = 0; k < kSignalCount; ++k) {
    installed[k] = false;
    struct sigaction current;
    if (::sigaction(kSignals[k], nullptr, &current) != 0 || IsOurs(current)) continue;
    // An ignored signal stays ignored.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    previous[k] = current;
    struct sigaction ours;
    memset(&ours, 0, sizeof(ours));
    ours.sa_sigaction = RemoveTemporariesOnSignal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (int s : kSignals) sigaddset(&ours.sa_mask, s);
    installed[k] = ::sigaction(kSignals[k], &ours, nullptr) == 0;
  }
}

void CloseSet() {
  std::lock_guard<std::mutex> lock(installMutex);
  if (--openSets > 0) return;
  for (int k = 0; k < kSignalCount; ++k) {
    if (!installed[k]) continue;
    installed[k] = false;
    struct sigaction current;
    // A handler installed by someone else meanwhile stays.
    if (::sigaction(kSignals[k], nullptr, &current) == 0 && IsOurs(current))
      ::sigaction(kSignals[k], &previous[k], nullptr);
  }
}

void RemoveTemporary(const std::string& temporary) {
  std::remove(temporary.c_str());
  Untrack(temporary);
}

}  // namespace

kvrResultFileSet::kvrResultFileSet() : outer_(activeSet) {
  activeSet = this;
  OpenSet();
}

kvrResultFileSet::~kvrResultFileSet() {
  if (!done_) Discard();
  activeSet = outer_;
  CloseSet();
}

kvrResultFileSet* kvrResultFileSet::Active() { return activeSet; }

void kvrResultFileSet::ProtectInput(const std::string& name) {
  if (!name.empty()) inputs_.push_back(name);
}

void kvrResultFileSet::NoteTemporary(const std::string& temporary) {
  if (activeSet == nullptr || temporary.empty()) return;
  activeSet->pending_.push_back(temporary);
  Track(temporary);
}

void kvrResultFileSet::Add(const std::string& temporary, const std::string& name) {
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i] == temporary) {
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  Track(temporary);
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
  if (done_) return committed_;
  for (const std::string& t : pending_) RemoveTemporary(t);
  pending_.clear();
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
  // Renames cannot be one step: they start only once every file is complete,
  // and a signal waits until all are done.
  bool ok = true;
  {
    BlockedSignals blocked;
    committing.fetch_add(1);
    std::size_t i = 0;
    for (; i < files_.size(); ++i) {
      if (std::rename(files_[i].first.c_str(), files_[i].second.c_str()) != 0) break;
      Untrack(files_[i].first);
    }
    if (i < files_.size()) {
      std::cerr << "error: the result file " << files_[i].second << " could not be put in place\n";
      files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(i));
      Discard();
      ok = false;
    }
    committing.fetch_sub(1);
  }
  if (!ok) return false;
  files_.clear();
  done_ = committed_ = true;
  return true;
}

bool kvrResultFileSet::Append(const std::string& name, const std::string& text) const {
  bool special = false;
  const int fd = kvr::OpenRegularFileToAppend(name, special);
  if (special) {
    std::cerr << "error: " << name << " is not a regular file\n";
    return false;
  }
  if (fd < 0) {
    std::cerr << "error: cannot append to " << name << ": " << std::strerror(errno) << "\n";
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0)
    for (const std::string& input : inputs_) {
      struct stat in;
      if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
        ::close(fd);
        std::cerr << "error: the result file " << name << " is the input image " << input << "; nothing written\n";
        return false;
      }
    }
  if (!kvr::AppendWholeAndClose(fd, text)) {
    std::cerr << "error: cannot append to " << name << ": " << std::strerror(errno) << "\n";
    return false;
  }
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
