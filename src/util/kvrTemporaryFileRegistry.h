#pragma once
// The temporary files of the open result file sets (kvrResultFileSet), kept
// for one process, and removed when the process ends while they exist.
//
// While any set is open, SIGINT, SIGTERM and SIGHUP are handled here. The
// handlers are installed when the first set opens, for each of these signals
// that is not ignored (SIG_IGN, whatever the flags it was set with), and the
// dispositions found then are restored when the last set closes, unless
// someone replaced the handlers meanwhile.
//
// - Under the default disposition the signal ends the process: the temporary
//   files of every open set on every thread are removed first (renames of a
//   commit under way end first), then the signal is raised again with its
//   default action, so that the process ends as the signal would have ended it.
// - A handler found at installation is called as the system would call it:
//   with its own mask and SA_NODEFER (the thread's mask while it runs),
//   SA_SIGINFO (the signal's information and context), SA_RESETHAND (the
//   default disposition from then on, also when the sets close), SA_RESTART and
//   SA_ONSTACK (the flags the handlers here are installed with). Nothing is
//   removed before it: a handler that returns and lets the process go on (a
//   reload) leaves every set its files. When it returns with the process about
//   to end, a signal pending and not blocked whose disposition is now the
//   default that ends a process (the usual "restore the default and raise the
//   signal again"), the temporaries are removed before it ends.
// - exit() removes them too (an exit handler, installed with the first set).
// A handler that ends the process at once, with _exit() or abort() or by a
// signal it raises with SA_NODEFER, leaves them (hidden `.kvrtmp-*` files).
//
// The handlers only read a fixed table of names through lock-free atomics and
// call unlink(); they take no lock and allocate nothing.

#include <signal.h>

#include <string>

class kvrTemporaryFileRegistry {
 public:
  // A set opens or closes: the first installs the handlers, the last puts the
  // caller's dispositions back.
  static void OpenSet();
  static void CloseSet();

  // A temporary file (name) to remove should the process end; a name already
  // held is held once. The table holds 4096 names; a signal leaves any beyond.
  static void Track(const std::string& temporary);
  // The name is no longer a temporary (renamed into place or removed).
  static void Untrack(const std::string& temporary);

  // Renames a signal must not cut short: while alive, the handled signals are
  // blocked on the calling thread (taking effect once all files are in place)
  // and a handler on another thread that ends the process waits for it.
  class Renaming {
   public:
    Renaming();
    ~Renaming();
    Renaming(const Renaming&) = delete;
    Renaming& operator=(const Renaming&) = delete;

   private:
    sigset_t old_;
  };
};
