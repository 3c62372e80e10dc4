// The files of one result put in place together: all or none, never over a
// protected input, links replaced rather than written through, special files
// refused, nested sets handing their files outwards; appends with the same
// checks, whole or not at all; temporaries removed when a signal or exit()
// ends the process and kept when a caller's handler lets it go on, whose
// handlers are the caller's again once the sets close.

#include "kvrResultFileSet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvrFileUtils.h"
#include "kvrScratchDir.h"
#include "kvrTextUtils.h"

namespace {

class Folder : public kvrtest::ScratchDir {
 public:
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }
  // `line` with every '@' replaced by the folder's path.
  std::string Expand(std::string line) const {
    for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1))
      line.replace(at, 1, path());
    return line;
  }
  // Every entry with its kind and content: "L>target" for a link, "F" for a
  // FIFO, "D" for a folder, else the file's bytes.
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(path())) {
      const std::string name = e.path().filename().string();
      if (e.is_symlink()) {
        s[name] = "L>" + std::filesystem::read_symlink(e.path()).string();
      } else if (e.is_fifo()) {
        s[name] = "F";
      } else if (e.is_directory()) {
        s[name] = "D";
      } else {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        s[name] = ss.str();
      }
    }
    return s;
  }
};

// Writes `text` as the future `name` of the folder the way the file writers
// do: under a temporary name beside it, handed over by Place.
bool WriteResult(const Folder& f, const std::string& name, const std::string& text) {
  const std::string final = f.File(name);
  const std::string temporary = kvr::TemporaryNameBeside(final, ".txt");
  if (temporary.empty()) return false;
  std::ofstream(temporary) << text;
  return kvrResultFileSet::Place(temporary, final);
}

TEST(ResultFileSet, AllOrNothingTable) {
  using State = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(const Folder&)> before;         // the folder's files before the result
    std::vector<std::string> inputs;                   // protected names
    std::vector<std::pair<std::string, std::string>> writes;
    bool commit;
    bool ok;
    std::string line;  // the whole of standard error ("" for nothing)
    State after;       // the folder afterwards
  };
  auto old = [](const Folder& f) {
    f.Write("a.txt", "old a");
    f.Write("in.nii", "input");
  };
  const Case cases[] = {
      {"committed", old, {"in.nii"}, {{"a.txt", "new a"}, {"b.txt", "new b"}}, true, true, "",
       {{"a.txt", "new a"}, {"b.txt", "new b"}, {"in.nii", "input"}}},
      {"not committed", old, {}, {{"a.txt", "new a"}, {"b.txt", "new b"}}, false, false, "",
       {{"a.txt", "old a"}, {"in.nii", "input"}}},
      {"same name twice keeps the last", old, {}, {{"b.txt", "first"}, {"b.txt", "second"}}, true, true, "",
       {{"a.txt", "old a"}, {"b.txt", "second"}, {"in.nii", "input"}}},
      {"result over an input", old, {"in.nii"}, {{"a.txt", "new a"}, {"in.nii", "result"}}, true, false,
       "error: the result file @/in.nii is the input image @/in.nii; nothing written\n",
       {{"a.txt", "old a"}, {"in.nii", "input"}}},
      {"result through a link to an input",
       [&](const Folder& f) {
         old(f);
         ASSERT_EQ(symlink("in.nii", f.File("l.nii").c_str()), 0);
       },
       {"in.nii"}, {{"l.nii", "result"}}, true, false,
       "error: the result file @/l.nii is the input image @/in.nii; nothing written\n",
       {{"a.txt", "old a"}, {"in.nii", "input"}, {"l.nii", "L>in.nii"}}},
      {"a link is replaced, not written through",
       [&](const Folder& f) {
         old(f);
         ASSERT_EQ(symlink("a.txt", f.File("l.txt").c_str()), 0);
       },
       {"in.nii"}, {{"l.txt", "result"}}, true, true, "",
       {{"a.txt", "old a"}, {"in.nii", "input"}, {"l.txt", "result"}}},
      {"a FIFO is refused",
       [&](const Folder& f) {
         old(f);
         ASSERT_EQ(mkfifo(f.File("p.txt").c_str(), 0644), 0);
       },
       {}, {{"a.txt", "new a"}, {"p.txt", "result"}}, true, false, "error: @/p.txt is not a regular file\n",
       {{"a.txt", "old a"}, {"in.nii", "input"}, {"p.txt", "F"}}},
      {"a folder is refused",
       [&](const Folder& f) {
         old(f);
         ASSERT_EQ(mkdir(f.File("d.txt").c_str(), 0755), 0);
       },
       {}, {{"a.txt", "new a"}, {"d.txt", "result"}}, true, false, "error: @/d.txt is not a regular file\n",
       {{"a.txt", "old a"}, {"d.txt", "D"}, {"in.nii", "input"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.before(f);
    const std::string line = f.Expand(c.line);
    ::testing::internal::CaptureStderr();
    {
      kvrResultFileSet set;
      for (const std::string& in : c.inputs) set.ProtectInput(f.File(in));
      for (const auto& w : c.writes) ASSERT_TRUE(WriteResult(f, w.first, w.second));
      if (c.commit) {
        EXPECT_EQ(set.Commit(), c.ok);
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(f.State(), c.after);  // no temporary left either
    EXPECT_EQ(kvrResultFileSet::Active(), nullptr);
  }
}

TEST(ResultFileSet, InnerSetsHandTheirFilesToTheOuterSet) {
  Folder f;
  f.Write("in.nii", "input");
  {
    kvrResultFileSet outer;
    {
      kvrResultFileSet inner;
      EXPECT_EQ(kvrResultFileSet::Active(), &inner);
      ASSERT_TRUE(WriteResult(f, "a.txt", "a"));
      ASSERT_TRUE(inner.Commit());
    }
    EXPECT_EQ(kvrResultFileSet::Active(), &outer);
    EXPECT_EQ(outer.Size(), 1u);
    EXPECT_EQ(f.State().count("a.txt"), 0u);  // nothing in place before the outer commit
    {
      kvrResultFileSet inner;
      inner.ProtectInput(f.File("in.nii"));
      ASSERT_TRUE(WriteResult(f, "b.txt", "b"));
      ASSERT_TRUE(inner.Commit());
    }
    ASSERT_TRUE(outer.Commit());
  }
  EXPECT_EQ(f.State(), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}, {"in.nii", "input"}}));

  // An inner set's protection travels outwards: the outer set refuses a later
  // file over that input, and nothing of the result is put in place.
  ::testing::internal::CaptureStderr();
  {
    kvrResultFileSet outer;
    {
      kvrResultFileSet inner;
      inner.ProtectInput(f.File("in.nii"));
      ASSERT_TRUE(WriteResult(f, "a.txt", "a2"));
      ASSERT_TRUE(inner.Commit());
    }
    ASSERT_TRUE(WriteResult(f, "in.nii", "result"));
    EXPECT_FALSE(outer.Commit());
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("is the input image"), std::string::npos);
  EXPECT_EQ(f.State(), (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}, {"in.nii", "input"}}));

  // Without a set the file is put in place at once.
  ASSERT_TRUE(WriteResult(f, "c.txt", "c"));
  EXPECT_EQ(f.State()["c.txt"], "c");
}

// Appending (the similarity line of the generic front end): a regular file or
// none yet, never an input, never a special file (a FIFO is never waited on);
// a link to a regular file is appended through.
TEST(ResultFileSet, AppendsWithTheChecksOfEveryResult) {
  using State = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::function<void(const Folder&)> before;
    std::string target;  // the name appended to
    bool ok;
    std::string line;  // the whole of standard error ("" for nothing)
    State after;
  };
  auto old = [](const Folder& f) {
    f.Write("scores.txt", "0.5\told\n");
    f.Write("in.nii", "input");
  };
  auto with = [&](std::function<void(const Folder&)> more) {
    return [=](const Folder& f) {
      old(f);
      more(f);
    };
  };
  const Case cases[] = {
      {"a new file", old, "new.txt", true, "", {{"in.nii", "input"}, {"new.txt", "line\n"}, {"scores.txt", "0.5\told\n"}}},
      {"an earlier file", old, "scores.txt", true, "", {{"in.nii", "input"}, {"scores.txt", "0.5\told\nline\n"}}},
      {"an input", old, "in.nii", false, "error: the result file @/in.nii is the input image @/in.nii; nothing written\n",
       {{"in.nii", "input"}, {"scores.txt", "0.5\told\n"}}},
      {"a link to an input", with([](const Folder& f) { ASSERT_EQ(symlink("in.nii", f.File("l.txt").c_str()), 0); }),
       "l.txt", false, "error: the result file @/l.txt is the input image @/in.nii; nothing written\n",
       {{"in.nii", "input"}, {"l.txt", "L>in.nii"}, {"scores.txt", "0.5\told\n"}}},
      {"a link to an earlier file",
       with([](const Folder& f) { ASSERT_EQ(symlink("scores.txt", f.File("l.txt").c_str()), 0); }), "l.txt", true, "",
       {{"in.nii", "input"}, {"l.txt", "L>scores.txt"}, {"scores.txt", "0.5\told\nline\n"}}},
      {"a FIFO", with([](const Folder& f) { ASSERT_EQ(mkfifo(f.File("p.txt").c_str(), 0644), 0); }), "p.txt", false,
       "error: @/p.txt is not a regular file\n", {{"in.nii", "input"}, {"p.txt", "F"}, {"scores.txt", "0.5\told\n"}}},
      {"a link to a FIFO",
       with([](const Folder& f) {
         ASSERT_EQ(mkfifo(f.File("p").c_str(), 0644), 0);
         ASSERT_EQ(symlink("p", f.File("l.txt").c_str()), 0);
       }),
       "l.txt", false, "error: @/l.txt is not a regular file\n",
       {{"in.nii", "input"}, {"l.txt", "L>p"}, {"p", "F"}, {"scores.txt", "0.5\told\n"}}},
      {"a link to a device",
       with([](const Folder& f) { ASSERT_EQ(symlink("/dev/null", f.File("l.txt").c_str()), 0); }), "l.txt", false,
       "error: @/l.txt is not a regular file\n",
       {{"in.nii", "input"}, {"l.txt", "L>/dev/null"}, {"scores.txt", "0.5\told\n"}}},
      {"a folder", with([](const Folder& f) { ASSERT_EQ(mkdir(f.File("d").c_str(), 0755), 0); }), "d", false,
       "error: @/d is not a regular file\n", {{"d", "D"}, {"in.nii", "input"}, {"scores.txt", "0.5\told\n"}}},
      {"a missing folder", old, "none/scores.txt", false,
       "error: cannot append to @/none/scores.txt: No such file or directory\n",
       {{"in.nii", "input"}, {"scores.txt", "0.5\told\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    c.before(f);
    const std::string line = f.Expand(c.line);
    ::testing::internal::CaptureStderr();
    {
      kvrResultFileSet set;
      set.ProtectInput(f.File("in.nii"));
      EXPECT_EQ(set.Append(f.File(c.target), "line\n"), c.ok);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(f.State(), c.after);
  }
}

// Runs `body` in a child process and returns its wait status; what the child
// writes to standard error comes back in `err`.
int InChild(const std::function<int()>& body, std::string& err) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 2);
    _exit(body());
  }
  close(pipeFds[1]);
  err.clear();
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A write cut short by a full disk (here a file size limit a few bytes past
// the file) leaves no part of the line: the file ends as it was, and the
// failure is reported.
TEST(ResultFileSet, AnAppendCutShortLeavesTheFileAsItWas) {
  const std::string before = "0.5\told\n";
  const std::string line = "0.123456\ta text longer than the room left\n";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> append;
    std::string error;
  };
  const Case cases[] = {
      {"result file set",
       [&](const std::string& name) {
         kvrResultFileSet set;
         return set.Append(name, line);
       },
       "error: cannot append to @: File too large\n"},
      {"text writer", [&](const std::string& name) { return kvr::SaveString2FileAppend(line, name); },
       "error: write file name @ fail!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.Write("scores.txt", before);
    const std::string name = f.File("scores.txt");
    std::string err;
    const int status = InChild(
        [&]() {
          signal(SIGXFSZ, SIG_IGN);
          struct rlimit limit;
          limit.rlim_cur = limit.rlim_max = before.size() + 5;
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
          return c.append(name) ? 1 : 0;
        },
        err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    std::string expected = c.error;
    expected.replace(expected.find('@'), 1, name);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(f.State(), (std::map<std::string, std::string>{{"scores.txt", before}}));
  }
}

bool IsTemporary(const std::string& name) { return name.compare(0, 8, ".kvrtmp-") == 0; }

// What the caller's handlers saw: how often they ran, the signals blocked on
// their thread at the first call, the signal number SA_SIGINFO handed over.
volatile sig_atomic_t CallerCalls = 0;
volatile sig_atomic_t CallerSignal = 0;
volatile sig_atomic_t CallerInfoSignal = 0;
sigset_t CallerMask;

void Record(int signal) {
  if (CallerCalls++ == 0) pthread_sigmask(SIG_BLOCK, nullptr, &CallerMask);
  CallerSignal = signal;
}
void CallerHandler(int signal) { Record(signal); }
void CallerInfoHandler(int signal, siginfo_t* info, void*) {
  Record(signal);
  CallerInfoSignal = info != nullptr ? info->si_signo : 0;
}
// The usual clean-up-and-end handler: the default back, the signal again.
void EndingHandler(int signal) {
  Record(signal);
  ::signal(signal, SIG_DFL);
  raise(signal);
}
void ExitingHandler(int signal) {
  Record(signal);
  exit(12);
}

std::string SignalNames(const sigset_t& set) {
  const std::pair<int, const char*> named[] = {{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"},
                                               {SIGUSR1, "SIGUSR1"}};
  std::string s;
  for (const auto& n : named)
    if (sigismember(&set, n.first)) s += std::string(s.empty() ? "" : " ") + n.second;
  return s.empty() ? "none" : s;
}

// The signals that end a process remove the temporaries of every open set on
// every thread (a file still being written, one handed over, one of an inner
// set) and then end it as they would have, also when the caller's own handler
// ends it; an ignored signal stays ignored, whatever the flags it was ignored
// with; a caller's handler is called as the system would call it (its mask,
// SA_NODEFER, SA_RESETHAND, SA_SIGINFO), and when it lets the process go on,
// the sets keep their files. The earlier files stay as they were when the
// process ends.
TEST(ResultFileSet, SignalsRemoveTheTemporariesOfOpenSets) {
  struct Case {
    const char* name;
    int signal;
    std::function<void(struct sigaction&)> caller;  // the caller's disposition, from SIG_DFL
    int raises;
    int endsBy;          // the signal that ends the child, 0 when it goes on
    int exitCode;        // the child's status when it goes on
    std::string report;  // what a child that goes on reports
  };
  auto handler = [](void (*h)(int), int flags = 0) {
    return [=](struct sigaction& a) {
      a.sa_handler = h;
      a.sa_flags = flags;
    };
  };
  const auto asDefault = [](struct sigaction&) {};
  const std::string committed = "; commits: ok ok";
  const Case cases[] = {
      {"SIGTERM", SIGTERM, asDefault, 1, SIGTERM, 0, ""},
      {"SIGINT", SIGINT, asDefault, 1, SIGINT, 0, ""},
      {"SIGHUP", SIGHUP, asDefault, 1, SIGHUP, 0, ""},
      {"ignored SIGHUP", SIGHUP, handler(SIG_IGN), 1, 0, 10, "0 calls; after: ignored" + committed},
      {"SIGTERM ignored with SA_SIGINFO", SIGTERM,
       [](struct sigaction& a) {
         a.sa_flags = SA_SIGINFO;
         a.sa_handler = SIG_IGN;
       },
       1, 0, 10, "0 calls; after: ignored" + committed},
      {"caller's SIGHUP handler that goes on (a reload)", SIGHUP, handler(CallerHandler), 1, 0, 10,
       "1 calls, blocking SIGHUP; after: caller's" + committed},
      {"caller's SA_SIGINFO handler with a mask", SIGTERM,
       [](struct sigaction& a) {
         a.sa_flags = SA_SIGINFO;
         a.sa_sigaction = CallerInfoHandler;
         sigaddset(&a.sa_mask, SIGINT);
         sigaddset(&a.sa_mask, SIGUSR1);
       },
       1, 0, 10, "1 calls (info SIGTERM), blocking SIGINT SIGTERM SIGUSR1; after: caller's" + committed},
      {"caller's handler with SA_NODEFER", SIGTERM, handler(CallerHandler, SA_NODEFER), 1, 0, 10,
       "1 calls, blocking none; after: caller's" + committed},
      {"caller's handler with SA_RESETHAND", SIGTERM, handler(CallerHandler, SA_RESETHAND), 1, 0, 10,
       "1 calls, blocking SIGTERM; after: default" + committed},
      {"caller's handler with SA_RESETHAND, signal twice", SIGTERM, handler(CallerHandler, SA_RESETHAND), 2,
       SIGTERM, 0, ""},
      {"caller's handler that ends the process by the signal", SIGTERM, handler(EndingHandler), 1, SIGTERM, 0, ""},
      {"caller's handler that exits", SIGINT, handler(ExitingHandler), 1, 0, 12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.Write("a.txt", "old a");
    f.Write("b.txt", "old b");
    const auto earlier = f.State();
    std::string err;
    const int status = InChild(
        [&]() {
          struct sigaction given;
          memset(&given, 0, sizeof(given));
          given.sa_handler = SIG_DFL;
          sigemptyset(&given.sa_mask);
          c.caller(given);
          sigaction(c.signal, &given, nullptr);
          // A set on another thread, its file under way while the signal
          // comes.
          std::atomic<int> stage{0};
          bool otherCommitted = false;
          std::thread other([&]() {
            kvrResultFileSet set;
            const std::string temporary = kvr::TemporaryNameBeside(f.File("d.txt"), ".txt");
            std::ofstream(temporary) << "new d";
            stage = 1;
            while (stage != 2) usleep(1000);
            kvrResultFileSet::Place(temporary, f.File("d.txt"));
            otherCommitted = set.Commit();
          });
          while (stage != 1) usleep(1000);
          bool committed = false;
          {
            kvrResultFileSet outer;
            if (!WriteResult(f, "a.txt", "new a")) return 2;
            {
              kvrResultFileSet inner;
              if (!WriteResult(f, "c.txt", "new c")) return 2;
              if (!inner.Commit()) return 2;
            }
            // A file under way: its temporary name is taken, part of it written.
            const std::string temporary = kvr::TemporaryNameBeside(f.File("b.txt"), ".txt");
            std::ofstream(temporary) << "half of new b";
            for (int k = 0; k < c.raises; ++k) raise(c.signal);
            kvrResultFileSet::Place(temporary, f.File("b.txt"));
            committed = outer.Commit();
          }
          stage = 2;
          other.join();
          struct sigaction after;
          sigaction(c.signal, nullptr, &after);
          std::string report = std::to_string(CallerCalls) + " calls";
          if (CallerInfoSignal != 0) report += std::string(" (info ") + (CallerInfoSignal == SIGTERM ? "SIGTERM)" : "?)");
          if (CallerCalls > 0) report += ", blocking " + SignalNames(CallerMask);
          report += std::string("; after: ") +
                    (after.sa_handler == SIG_DFL   ? "default"
                     : after.sa_handler == SIG_IGN ? "ignored"
                     : after.sa_handler == given.sa_handler ? "caller's"
                                                            : "another");
          report += std::string("; commits: ") + (committed ? "ok " : "failed ") + (otherCommitted ? "ok" : "failed");
          std::cerr << report;
          return 10;
        },
        err);
    if (c.endsBy != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status << err;
      EXPECT_EQ(WTERMSIG(status), c.endsBy);
      EXPECT_EQ(err, "");
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status << err;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << err;
      EXPECT_EQ(err, c.report);
    }
    if (c.exitCode == 10)
      EXPECT_EQ(f.State(), (std::map<std::string, std::string>{
                               {"a.txt", "new a"}, {"b.txt", "half of new b"}, {"c.txt", "new c"}, {"d.txt", "new d"}}));
    else
      EXPECT_EQ(f.State(), earlier);  // no temporary left either
    for (const auto& e : f.State()) EXPECT_FALSE(IsTemporary(e.first)) << e.first;
  }
}

// The handlers are there while a set is open, and the caller's dispositions
// come back when the last set closes.
TEST(ResultFileSet, HandlersLastAsLongAsTheSets) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved[3];
  struct sigaction given;
  memset(&given, 0, sizeof(given));
  given.sa_handler = CallerHandler;
  sigemptyset(&given.sa_mask);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(sigaction(signals[k], &given, &saved[k]), 0);
  struct sigaction restarting = given;
  restarting.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGINT, &restarting, nullptr), 0);
  struct sigaction ignore = given;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, nullptr), 0);
  auto handler = [](int s) {
    struct sigaction a;
    sigaction(s, nullptr, &a);
    return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction) : reinterpret_cast<void*>(a.sa_handler);
  };
  {
    kvrResultFileSet outer;
    EXPECT_NE(handler(SIGINT), reinterpret_cast<void*>(CallerHandler));
    EXPECT_NE(handler(SIGTERM), reinterpret_cast<void*>(CallerHandler));
    EXPECT_EQ(handler(SIGHUP), reinterpret_cast<void*>(SIG_IGN));  // ignored stays ignored
    // A caller's handler keeps its system calls restarted (or not).
    struct sigaction a;
    sigaction(SIGINT, nullptr, &a);
    EXPECT_NE(a.sa_flags & SA_RESTART, 0);
    sigaction(SIGTERM, nullptr, &a);
    EXPECT_EQ(a.sa_flags & SA_RESTART, 0);
    const void* ours = handler(SIGTERM);
    {
      kvrResultFileSet inner;
      EXPECT_EQ(handler(SIGTERM), ours);
    }
    EXPECT_EQ(handler(SIGTERM), ours);  // the outer set is still open
  }
  EXPECT_EQ(handler(SIGINT), reinterpret_cast<void*>(CallerHandler));
  EXPECT_EQ(handler(SIGTERM), reinterpret_cast<void*>(CallerHandler));
  EXPECT_EQ(handler(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
  for (int k = 0; k < 3; ++k) sigaction(signals[k], &saved[k], nullptr);
}

}  // namespace
