#include "kvrTemporaryFileRegistry.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace {

// The handler reads a fixed table of C strings through lock-free atomics and
// takes no lock. Writers change the table under a mutex with the signals
// blocked on their thread, so a handler never runs on a thread that holds it.
// A string taken out of the table is freed only when no removal is at work: a
// removal raises `removing` before it reads the table, a writer clears the
// entry before it reads `removing` (both sequentially consistent), so one of
// them sees the other.

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

constexpr std::size_t kSlots = 4096;

static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler reads these");

std::atomic<char*> slots[kSlots];  // static storage: all null
std::atomic<int> removing{0};      // removals at work (a signal's left raised: the process ends)
std::atomic<int> committing{0};    // commits renaming their files
std::mutex slotsMutex;

// The caller's dispositions, found when the first set opened; `reset` marks
// one that SA_RESETHAND has turned into the default since.
struct sigaction previous[kSignalCount];
std::atomic<bool> reset[kSignalCount];
bool installed[kSignalCount];
int openSets = 0;
bool exitHandlerInstalled = false;
std::mutex installMutex;

using Handler = void (*)(int);

// The handler field the flags name (the two fields may share storage).
Handler HandlerOf(const struct sigaction& a) {
  if ((a.sa_flags & SA_SIGINFO) == 0) return a.sa_handler;
  return reinterpret_cast<Handler>(reinterpret_cast<void (*)()>(a.sa_sigaction));
}

void Pause(long nanoseconds) {
  struct timespec t = {0, nanoseconds};
  ::nanosleep(&t, nullptr);
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// The signals handled here, blocked on the calling thread while alive.
class BlockedSignals {
 public:
  BlockedSignals() {
    const sigset_t set = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

void UnlinkTracked() {
  for (auto& s : slots) {
    const char* p = s.load();
    if (p != nullptr) ::unlink(p);
  }
}

bool AnyTracked() {
  for (auto& s : slots)
    if (s.load() != nullptr) return true;
  return false;
}

// The process is about to end: its temporaries go, once the renames under way
// on other threads are done (a committing thread blocks the handled signals,
// so it is never the one running this). A writer on another thread that took
// its temporary name just before may still create the file: look once more.
void RemoveBeforeTheEnd() {
  removing.fetch_add(1);
  while (committing.load() > 0) Pause(1000000);
  if (!AnyTracked()) return;
  UnlinkTracked();
  Pause(20000000);
  UnlinkTracked();
}

// exit() runs the static destructors after this, which may wait for threads
// still writing: those may go on (a file begun now is left behind).
extern "C" void RemoveTemporariesAtExit() {
  RemoveBeforeTheEnd();
  removing.fetch_sub(1);
}

int SignalIndex(int signal) {
  for (int k = 0; k < kSignalCount; ++k)
    if (kSignals[k] == signal) return k;
  return -1;
}

// Signals whose default action is not to end the process (they are ignored,
// stop or continue it).
bool EndsByDefault(int signal) {
  switch (signal) {
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// True when a signal is pending that is delivered as soon as the thread's mask
// is `resumed` and then ends the process by its default action.
bool EndsOnReturn(const sigset_t& resumed) {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&pending, s) != 1 || sigismember(&resumed, s) == 1 || !EndsByDefault(s)) continue;
    struct sigaction now;
    if (::sigaction(s, nullptr, &now) == 0 && HandlerOf(now) == SIG_DFL) return true;
  }
  return false;
}

extern "C" void OnSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const int k = SignalIndex(signal);
  struct sigaction caller;
  memset(&caller, 0, sizeof(caller));
  caller.sa_handler = SIG_DFL;
  if (k >= 0 && !reset[k].load()) caller = previous[k];
  const Handler handler = HandlerOf(caller);
  if (handler == SIG_IGN) {  // never installed so; kept for safety
    errno = savedErrno;
    return;
  }
  if (handler != SIG_DFL) {
    // The mask the interrupted code runs with again once this returns.
    sigset_t resumed;
    if (context != nullptr) {
      resumed = static_cast<ucontext_t*>(context)->uc_sigmask;
    } else {
      pthread_sigmask(SIG_BLOCK, nullptr, &resumed);
      sigdelset(&resumed, signal);
    }
    // What the system does on entry to the caller's handler.
    if ((caller.sa_flags & SA_RESETHAND) != 0) reset[k].store(true);
    sigset_t during = resumed;
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&caller.sa_mask, s) == 1) sigaddset(&during, s);
    if ((caller.sa_flags & SA_NODEFER) == 0) sigaddset(&during, signal);
    sigset_t ours;
    pthread_sigmask(SIG_SETMASK, &during, &ours);
    if ((caller.sa_flags & SA_SIGINFO) != 0)
      caller.sa_sigaction(signal, info, context);
    else
      caller.sa_handler(signal);
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    if (EndsOnReturn(resumed)) RemoveBeforeTheEnd();
    errno = savedErrno;
    return;
  }
  RemoveBeforeTheEnd();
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

bool IsOurs(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == OnSignal; }

}  // namespace

void kvrTemporaryFileRegistry::OpenSet() {
  std::lock_guard<std::mutex> lock(installMutex);
  if (openSets++ > 0) return;
  if (!exitHandlerInstalled) exitHandlerInstalled = std::atexit(RemoveTemporariesAtExit) == 0;
  for (int k = 0; k < kSignalCount; ++k) {
    installed[k] = false;
    reset[k].store(false);
    struct sigaction current;
    if (::sigaction(kSignals[k], nullptr, &current) != 0 || IsOurs(current)) continue;
    // An ignored signal stays ignored.
    if (HandlerOf(current) == SIG_IGN) continue;
    previous[k] = current;
    struct sigaction ours;
    memset(&ours, 0, sizeof(ours));
    ours.sa_sigaction = OnSignal;
    ours.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_ONSTACK));
    ours.sa_mask = HandledSignals();
    installed[k] = ::sigaction(kSignals[k], &ours, nullptr) == 0;
  }
}

void kvrTemporaryFileRegistry::CloseSet() {
  std::lock_guard<std::mutex> lock(installMutex);
  if (--openSets > 0) return;
  for (int k = 0; k < kSignalCount; ++k) {
    if (!installed[k]) continue;
    installed[k] = false;
    struct sigaction current;
    // A handler installed by someone else meanwhile stays.
    if (::sigaction(kSignals[k], nullptr, &current) != 0 || !IsOurs(current)) continue;
    struct sigaction restored = previous[k];
    if (reset[k].load()) {
      memset(&restored, 0, sizeof(restored));
      restored.sa_handler = SIG_DFL;
      sigemptyset(&restored.sa_mask);
    }
    ::sigaction(kSignals[k], &restored, nullptr);
  }
}

void kvrTemporaryFileRegistry::Track(const std::string& temporary) {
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
  // The temporaries are being removed before the process ends: the file is
  // not begun.
  while (removing.load() > 0) Pause(1000000);
}

void kvrTemporaryFileRegistry::Untrack(const std::string& temporary) {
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

kvrTemporaryFileRegistry::Renaming::Renaming() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  committing.fetch_add(1);
}

kvrTemporaryFileRegistry::Renaming::~Renaming() {
  committing.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
