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

#include "service/liveness.h"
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

// A directory of `mode` at `at`, holding what `fill` puts into it.
std::function<void(const fs::path&, const fs::path&)> holding(unsigned mode,
                                                              std::function<void(const fs::path& in)> fill) {
  return [=](const fs::path& at, const fs::path&) {
    directory(at, static_cast<fs::perms>(mode));
    fill(at);
  };
}

void ownStateFiles(const fs::path& in) {
  for (const std::string_view name : kStateFileNames) std::ofstream(in / name) << "1";
}

std::function<void(const fs::path&)> linkAs(std::string name) {
  return [name](const fs::path& in) { fs::create_symlink(in / "elsewhere", in / name); };
}

std::function<void(const fs::path&)> othersFile(std::string name) {
  return [name](const fs::path& in) {
    std::ofstream(in / name) << "1";
    ASSERT_EQ(::chown((in / name).c_str(), kNobody, kNobody), 0);
  };
}

void linkAndOthersFile(const fs::path& in) {
  linkAs("svc.pid")(in);
  othersFile("heartbeat.json")(in);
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
  const std::string sharedFile = "state file <at>/{} in a shared directory \\(mode 1777\\) is ";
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
      {"own 1777, sticky and writable by all", dirWithMode(01777), ""},
      {"own link to an own sticky directory writable by all", linkTo(01777), ""},
      // A shared sticky directory holding the state files of an earlier run, or other users' files
      // of other names; and a directory nobody else can write into, whatever it holds: a link or a
      // file of someone else's under a state file's name is replaced, not used.
      {"own 1777 holding the state files of an earlier run", holding(01777, ownStateFiles), ""},
      {"own 1777 holding another user's file of another name", holding(01777, othersFile("other.pid")), "", true},
      {"own 0755 holding a link and another user's file as state files", holding(0755, linkAndOthersFile), "", true},
      {"own 1775, sticky and group-writable, holding the same", holding(01775, linkAndOthersFile), "", true},
      // Refused.
      {"writable by others", dirWithMode(0703), "state directory <at> is writable by others \\(mode 0703\\)"},
      {"0777", dirWithMode(0777), "state directory <at> is writable by others \\(mode 0777\\)"},
      {"group- and others-writable, not sticky", dirWithMode(0777 | 02000),
       "state directory <at> is writable by others \\(mode 2777\\)"},
      {"own link to a directory writable by all", linkTo(0777),
       "state directory <at> links to <dir>/target, which is writable by others \\(mode 0777\\)"},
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
      {"own 1777 holding a link as svc.pid", holding(01777, linkAs("svc.pid")),
       fmt::format(fmt::runtime(sharedFile), "svc.pid") + "a symbolic link"},
      {"own link to an own 1777 holding a link as heartbeat.json",
       [](const fs::path& at, const fs::path& dir) {
         linkTo(01777)(at, dir);
         linkAs("heartbeat.json")(dir / "target");
       },
       "state file <dir>/target/heartbeat.json in a shared directory \\(mode 1777\\) is a symbolic link"},
      {"own 1777 holding another user's heartbeat.json", holding(01777, othersFile("heartbeat.json")),
       fmt::format(fmt::runtime(sharedFile), "heartbeat.json") + fmt::format("owned by uid {}, {}", kNobody, owner),
       true},
      {"another user's sticky directory writable by all",
       [](const fs::path& at, const fs::path&) {
         directory(at, static_cast<fs::perms>(01777));
         ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
       },
       fmt::format("state directory <at> is owned by uid {}, {}", kNobody, owner), true},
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
      const core::Status prepared = prepareStateDir(given, kStateFileNames);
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
