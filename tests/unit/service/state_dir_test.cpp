#include "service/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using testing_support::TempDir;

constexpr uid_t kNobody = 65534;

// One state directory as the operator (or someone else) left it, and what prepareStateDir says.
struct StateDirCase {
  std::string name;
  // Makes `at` (and whatever it leads to, under `dir`).
  std::function<void(const fs::path& at, const fs::path& dir)> plant;
  // Empty: accepted. Otherwise a pattern for the error, with <at> and <dir> standing for the paths.
  std::string refusal;
  bool needsRoot = false;  // only root can give an entry away
};

void directory(const fs::path& p, fs::perms mode) {
  fs::create_directory(p);
  fs::permissions(p, mode);
}

std::function<void(const fs::path&, const fs::path&)> dirWithMode(unsigned mode) {
  return [mode](const fs::path& at, const fs::path&) { directory(at, static_cast<fs::perms>(mode)); };
}

// A link at `at` to a directory "target" of `mode`, both owned as given.
std::function<void(const fs::path&, const fs::path&)> linkTo(unsigned mode, uid_t linkOwner = ::geteuid(),
                                                             uid_t targetOwner = ::geteuid()) {
  return [=](const fs::path& at, const fs::path& dir) {
    directory(dir / "target", static_cast<fs::perms>(mode));
    ASSERT_EQ(::chown((dir / "target").c_str(), targetOwner, targetOwner), 0);
    fs::create_directory_symlink("target", at);  // relative: resolved against the link's directory
    ASSERT_EQ(::lchown(at.c_str(), linkOwner, linkOwner), 0);
  };
}

std::string regexQuote(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Refused is only what someone other than this user (or root) could change; the user's own
// group-writable directory, and the user's own link to it, are the operator's choice.
TEST(StateDirTest, RefusesOnlyWhatAnotherUserControls) {
  const uid_t self = ::geteuid();
  const std::string owner = fmt::format("not by this service's uid {}", self);
  const StateDirCase cases[] = {
      // Accepted.
      {"missing", [](const fs::path&, const fs::path&) {}, ""},
      {"own 0755", dirWithMode(0755), ""},
      {"own 0775, group-writable", dirWithMode(0775), ""},
      {"own 0770", dirWithMode(0770), ""},
      {"own 2775, setgid and group-writable", dirWithMode(02775), ""},
      {"own link to an own 0775 directory", linkTo(0775), ""},
      {"own link to an own link to an own directory",
       [](const fs::path& at, const fs::path& dir) {
         directory(dir / "target", static_cast<fs::perms>(0755));
         fs::create_directory_symlink(dir / "target", dir / "middle");
         fs::create_directory_symlink(dir / "middle", at);
       },
       ""},
      {"root's directory", [](const fs::path& at, const fs::path&) { fs::create_directory_symlink("/", at); }, ""},
      {"root's link to an own directory", linkTo(0755, 0), "", true},
      // Refused.
      {"writable by others", dirWithMode(0703), "state directory <at> is writable by others \\(mode 0703\\)"},
      {"0777", dirWithMode(0777), "state directory <at> is writable by others \\(mode 0777\\)"},
      {"sticky and writable by all", dirWithMode(01777), "state directory <at> is writable by others \\(mode 1777\\)"},
      {"own link to a directory writable by all", linkTo(01777),
       "state directory <at> links to <dir>/target, which is writable by others \\(mode 1777\\)"},
      {"dangling link",
       [](const fs::path& at, const fs::path& dir) { fs::create_directory_symlink(dir / "absent", at); },
       "stat <at>: no such file or directory"},
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at).put('x'); },
       "mkdir <at>: not a directory"},
      {"another user's directory",
       [](const fs::path& at, const fs::path&) {
         directory(at, static_cast<fs::perms>(0755));
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
       },
       fmt::format("state directory <at> is owned by uid {}, {}", kNobody, owner), true},
      {"another user's link to an own directory", linkTo(0755, kNobody),
       fmt::format("state directory <at> is a symbolic link owned by uid {}, {}", kNobody, owner), true},
      {"own link to another user's directory", linkTo(0755, self, kNobody),
       fmt::format("state directory <at> links to <dir>/target, which is owned by uid {}, {}", kNobody, owner), true},
  };
  for (const StateDirCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && self != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can give an entry away\n";
      continue;
    }
    const TempDir dir;
    const fs::path at = dir / "state";
    c.plant(at, dir.path());
    if (testing::Test::HasFatalFailure()) continue;
    for (const std::string& given : {at.string(), at.string() + "/"}) {
      const core::Status prepared = prepareStateDir(given);
      if (c.refusal.empty()) {
        EXPECT_THAT(prepared, IsOk()) << given;
        EXPECT_TRUE(fs::is_directory(at)) << given;
        continue;
      }
      std::string pattern = c.refusal;
      for (const auto& [name, value] : {std::pair{"<at>", at.string()}, std::pair{"<dir>", dir.str()}}) {
        for (std::size_t i; (i = pattern.find(name)) != std::string::npos;) {
          pattern.replace(i, std::string_view(name).size(), regexQuote(value));
        }
      }
      EXPECT_THAT(prepared, HasErrorText(MatchesRegex(pattern))) << given;
    }
  }
}

}  // namespace
}  // namespace service
