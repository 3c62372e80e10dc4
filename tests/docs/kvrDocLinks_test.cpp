// The README and the reference pages under docs/ as a reader follows them:
// every relative link reaches a file, and a heading where it names one; the
// README lists every page; and the scripts that run the recommended schedules
// run the README's command lines, not copies that drifted.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvrReadmeCommands.h"

namespace fs = std::filesystem;
using kvrtest::ReadTextFile;

namespace {

const fs::path kSource = KVR_SOURCE_DIR;

// README.md and every page of docs/.
std::vector<fs::path> Pages() {
  std::vector<fs::path> pages{kSource / "README.md"};
  for (const fs::directory_entry& e : fs::directory_iterator(kSource / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  std::sort(pages.begin() + 1, pages.end());
  return pages;
}

// The text of `markdown` outside code blocks (fenced or indented), its inline
// code spans removed (a span may run over a line break).
std::string ProseText(const std::string& markdown) {
  std::string prose;
  std::istringstream lines(markdown);
  bool fenced = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (!fenced && line.rfind("    ", 0) != 0) prose += line + "\n";
  }
  std::string text;
  bool code = false;
  for (char c : prose) {
    if (c == '`')
      code = !code;
    else if (!code)
      text += c;
  }
  return text;
}

// The anchors of a page's headings, as the common Markdown renderers make
// them: lower case, punctuation dropped, spaces as hyphens, repeats numbered.
std::set<std::string> Anchors(const std::string& markdown) {
  std::set<std::string> anchors;
  std::istringstream lines(markdown);
  bool fenced = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (fenced || line.empty() || line[0] != '#') continue;
    const std::size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    std::string slug;
    for (std::size_t i = text + 1; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (std::isalnum(c) || c == '_' || c == '-' || c >= 0x80)
        slug += static_cast<char>(std::tolower(c));
      else if (c == ' ')
        slug += '-';
    }
    std::string unique = slug;
    for (int n = 1; anchors.count(unique); ++n) unique = slug + "-" + std::to_string(n);
    anchors.insert(unique);
  }
  return anchors;
}

struct Link {
  fs::path page;
  std::string target;
};

std::vector<Link> RelativeLinks(const fs::path& page) {
  std::vector<Link> links;
  const std::string prose = ProseText(ReadTextFile(page.string()));
  for (std::size_t at = prose.find("]("); at != std::string::npos; at = prose.find("](", at + 2)) {
    const std::size_t end = prose.find_first_of(") \t\n", at + 2);
    if (end == std::string::npos || prose[end] != ')') continue;
    const std::string target = prose.substr(at + 2, end - at - 2);
    if (target.find("://") == std::string::npos && target.rfind("mailto:", 0) != 0) links.push_back({page, target});
  }
  return links;
}

TEST(DocLinks, EveryRelativeLinkReachesAFileAndHeading) {
  std::size_t checked = 0;
  for (const fs::path& page : Pages()) {
    for (const Link& l : RelativeLinks(page)) {
      SCOPED_TRACE(page.filename().string() + ": " + l.target);
      const std::size_t hash = l.target.find('#');
      const std::string file = l.target.substr(0, hash);
      const fs::path to = file.empty() ? page : page.parent_path() / file;
      ASSERT_TRUE(fs::exists(to)) << "no file " << to;
      if (hash != std::string::npos) {
        const std::set<std::string> anchors = Anchors(ReadTextFile(to.string()));
        EXPECT_TRUE(anchors.count(l.target.substr(hash + 1))) << "no such heading in " << to.filename();
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u) << "no relative link read: the pages were not found under " << kSource;
}

TEST(DocLinks, TheReadmeListsEveryReferencePage) {
  std::set<std::string> linked;
  for (const Link& l : RelativeLinks(kSource / "README.md")) linked.insert(l.target.substr(0, l.target.find('#')));
  const std::vector<fs::path> pages = Pages();
  ASSERT_GT(pages.size(), 1u);
  for (auto p = pages.begin() + 1; p != pages.end(); ++p)
    EXPECT_TRUE(linked.count("docs/" + p->filename().string())) << p->filename() << " is not linked from the README";
}

// The README's 3-D and 2-D schedules, as the scripts that run them hold them:
// scripts/example runs the 3-D line itself, the benchmark scripts both.
TEST(DocLinks, ScriptsRunTheReadmeSchedules) {
  const std::vector<std::string> head = kvrtest::ReadmeSchedule("examples/head3d");
  const std::vector<std::string> slice = kvrtest::ReadmeSchedule("examples/brain2d");
  ASSERT_FALSE(head.empty()) << "no README line `kvralign -target examples/head3d...`";
  ASSERT_FALSE(slice.empty()) << "no README line `kvralign -target examples/brain2d...`";
  struct Use {
    const char* file;
    bool head, slice;
  };
  for (const Use& u : {Use{"scripts/example", true, false}, Use{"bench/unseen_pairs.py", true, true},
                       Use{"bench/memory.py", true, false}, Use{"bench/reg_option_slices.py", false, true},
                       Use{"bench/front_end_times.py", true, true}}) {
    // The file's words, less the quotes, brackets, commas and backslashes
    // that hold them in a script.
    std::vector<std::string> words;
    std::istringstream in(ReadTextFile((kSource / u.file).string()));
    for (std::string w; in >> w;) {
      const std::size_t b = w.find_first_not_of("'\"([,\\");
      const std::size_t e = w.find_last_not_of("'\"),]\\");
      if (b != std::string::npos && e != std::string::npos && b <= e) words.push_back(w.substr(b, e - b + 1));
    }
    for (const auto* schedule : {u.head ? &head : nullptr, u.slice ? &slice : nullptr}) {
      if (schedule == nullptr) continue;
      EXPECT_NE(std::search(words.begin(), words.end(), schedule->begin(), schedule->end()), words.end())
          << u.file << " does not hold the README's schedule " << ::testing::PrintToString(*schedule);
    }
  }
  // scripts/example registers the pair the README's first line names.
  const std::string example = ReadTextFile((kSource / "scripts/example").string());
  EXPECT_NE(example.find("-target examples/head3d/t1.nii.gz -source examples/head3d/t1_moved.nii.gz"),
            std::string::npos);
}

}  // namespace
