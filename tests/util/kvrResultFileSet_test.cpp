// The files of one result put in place together: all or none, never over a
// protected input, links replaced rather than written through, special files
// refused, nested sets handing their files outwards.

#include "kvrResultFileSet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvrFileUtils.h"
#include "kvrScratchDir.h"

namespace {

class Folder : public kvrtest::ScratchDir {
 public:
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }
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
    std::string line = c.line;
    for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at + 1))
      line.replace(at, 1, f.File("").substr(0, f.File("").size() - 1));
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

}  // namespace
