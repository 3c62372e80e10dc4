#pragma once
// A decimal-comma locale (German) taken by the whole test process, as a
// library caller does with setlocale(LC_ALL, "") and std::locale::global: the
// C locale is de_DE, and the C++ global locale writes and reads numbers as
// de_DE does (decimal comma, '.' grouping thousands). The system's de_DE is
// used when it is installed; otherwise one is made with localedef (Debian
// package "locales") in a folder of the test's own, found through LOCPATH.
// The former locales, LOCPATH and the folder are put back / removed at the
// end. (Only setlocale loads the locale: glibc's newlocale keeps the LOCPATH
// list it makes, which the leak checker reports.)
//
// Use: DecimalCommaLocale comma; ASSERT_TRUE(comma.Active()) << comma.Error();

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvrRunCommand.h"

namespace kvrtest {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() : previousCpp_(std::locale()) {
    const char* c = std::setlocale(LC_ALL, nullptr);
    previousC_ = c ? c : "C";
    const char* path = std::getenv("LOCPATH");
    hadLocPath_ = path != nullptr;
    if (path) previousLocPath_ = path;

    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE.ISO-8859-1", "de_DE@euro", "de_DE"})
      if (Take(name)) return;
    if (!Make()) return;
    for (const char* name : {"de_DE.ISO-8859-1", "de_DE.UTF-8"})
      if (Take(name)) return;
    error_ += "the locale made in " + folder_ + " could not be taken; ";
  }

  ~DecimalCommaLocale() {
    std::locale::global(previousCpp_);
    std::setlocale(LC_ALL, previousC_.c_str());
    if (hadLocPath_)
      ::setenv("LOCPATH", previousLocPath_.c_str(), 1);
    else
      ::unsetenv("LOCPATH");
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder_, ec);
    }
  }

  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  bool Active() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  std::string Error() const {
    return "no decimal-comma locale: " + error_ +
           "install Debian's \"locales\" package (scripts/setup does) so that localedef can make de_DE";
  }

 private:
  // The numbers of de_DE for the C++ streams.
  struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };

  // Takes the named locale for the process when it exists and writes 1,5.
  bool Take(const char* name) {
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    char text[16];
    std::snprintf(text, sizeof(text), "%.1f", 1.5);
    if (std::string(text) != "1,5") {
      std::setlocale(LC_ALL, previousC_.c_str());
      return false;
    }
    // Unnamed, so that setting it global leaves the C locale alone.
    std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
    name_ = name;
    return true;
  }

  // Makes de_DE with localedef in a folder of the test's own.
  bool Make() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tmpl = ::testing::TempDir() + "kvr_locale_" +
                       (info ? std::string(info->test_suite_name()) + "_" + info->name() : std::string("test")) +
                       "_XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      error_ += "no folder for the locale (" + tmpl + "); ";
      return false;
    }
    folder_ = buffer.data();
    bool made = false;
    for (const char* charmap : {"ISO-8859-1", "UTF-8"}) {
      const std::string target = folder_ + "/de_DE." + charmap;
      const CommandResult r = RunCommand("localedef -i de_DE -f " + std::string(charmap) + " " + Quote(target));
      // localedef exits 1 after mere warnings; the folder it made counts.
      if (std::filesystem::exists(target + "/LC_NUMERIC")) {
        made = true;
        break;
      }
      error_ += "localedef -i de_DE -f " + std::string(charmap) + " failed (status " + std::to_string(r.status) +
                "): " + r.output.substr(0, 200) + "; ";
    }
    if (made) ::setenv("LOCPATH", folder_.c_str(), 1);
    return made;
  }

  std::locale previousCpp_;
  std::string previousC_;
  bool hadLocPath_ = false;
  std::string previousLocPath_;
  std::string folder_;
  std::string name_;
  std::string error_;
};

}  // namespace kvrtest
