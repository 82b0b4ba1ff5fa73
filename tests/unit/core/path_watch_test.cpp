// The watch answers from memory only while that answer is still the file system's: after every
// kind of change on the way to the path, the next answer is a fresh one.
#include "core/path_watch.h"

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

bool statSays(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// What a caller does: the cached answer when there is one, a fresh query otherwise.
struct Asker {
  PathWatch& watch;
  int fromCache = 0;

  bool ask() {
    if (const std::optional<bool> cached = watch.cachedAfter(std::chrono::steady_clock::now())) {
      ++fromCache;
      return *cached;
    }
    return watch.refresh();
  }
};

struct Step {
  const char* what;
  std::function<void()> apply;
};

// The probe path <root>/pool/messages/inbox through every kind of change: the entry itself made,
// removed, renamed in and out, made a link to a directory and a dangling link, its link's target
// removed and made again, a regular file; then the directory above it ("pool") renamed away, and
// made a link that is switched (replaced, and swapped in by rename) between a real directory and a
// missing target. After each step the first answer must be the file system's; the next ones, with
// nothing changed, should mostly come from the cache.
TEST(PathWatchTest, AnswersRightAfterEveryChangeAndFromTheCacheWhenNothingChanged) {
  TempDir tmp;
  const fs::path root = tmp / "r";
  const fs::path messages = root / "pool" / "messages";
  const fs::path inbox = messages / "inbox";
  // Off the path: only following the link leads into its directory.
  const fs::path target = tmp / "elsewhere" / "target";
  fs::create_directories(messages);
  fs::create_directories(target.parent_path());
  const auto relink = [](const fs::path& link, const std::string& to) {
    fs::remove(link);
    fs::create_directory_symlink(to, link);
  };
  const auto swapLink = [&root](const std::string& to) {  // a new link renamed over the old one
    fs::create_directory_symlink(to, root / "pool.new");
    fs::rename(root / "pool.new", root / "pool");
  };
  const std::vector<Step> steps = {
      {"create", [&] { fs::create_directory(inbox); }},
      {"rename out", [&] { fs::rename(inbox, messages / "out"); }},
      {"rename in", [&] { fs::rename(messages / "out", inbox); }},
      {"remove", [&] { fs::remove(inbox); }},
      {"link to a directory",
       [&] {
         fs::create_directory(target);
         fs::create_directory_symlink(target, inbox);
       }},
      {"link target removed", [&] { fs::remove(target); }},
      {"link target made", [&] { fs::create_directory(target); }},
      {"dangling link", [&] { relink(inbox, (tmp / "nowhere").string()); }},
      {"link removed", [&] { fs::remove(inbox); }},
      {"regular file", [&] { std::ofstream(inbox).put('x'); }},
      {"file removed", [&] { fs::remove(inbox); }},
      {"create again", [&] { fs::create_directory(inbox); }},
      {"above renamed away", [&] { fs::rename(root / "pool", root / "pool.real"); }},
      {"above a link to it", [&] { fs::create_directory_symlink("pool.real", root / "pool"); }},
      {"above a dangling link", [&] { relink(root / "pool", "missing"); }},
      {"above a link again", [&] { relink(root / "pool", "pool.real"); }},
      {"above swapped to dangling", [&] { swapLink("missing"); }},
      {"above swapped back", [&] { swapLink("pool.real"); }},
      {"above real again",
       [&] {
         fs::remove(root / "pool");
         fs::rename(root / "pool.real", root / "pool");
       }},
      {"remove again", [&] { fs::remove(inbox); }},
      {"target cleared", [&] { fs::remove(target); }},
  };

  PathWatch watch(inbox.string());
  Asker asker{watch};
  constexpr int kRounds = 20, kSteadyAsks = 4;
  int wrong = 0, steadyAsks = 0, steadyFromCache = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Step& step : steps) {
      step.apply();
      const bool want = statSays(inbox);
      if (asker.ask() != want) {
        ++wrong;
        ADD_FAILURE() << "round " << round << ", after \"" << step.what << "\": want " << want;
      }
      for (int i = 0; i < kSteadyAsks; ++i) {
        const int before = asker.fromCache;
        if (asker.ask() != want) {
          ++wrong;
          ADD_FAILURE() << "round " << round << ", steady after \"" << step.what << "\": want " << want;
        }
        steadyFromCache += asker.fromCache - before;
        ++steadyAsks;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // Unrelated changes in the shared temporary directory (which is watched too) cost a few; a
  // change settles after at most one extra query.
  EXPECT_GT(steadyFromCache * 2, steadyAsks) << steadyFromCache << " of " << steadyAsks << " from the cache";
}

// A check serves the questions asked before it began; a question asked after a change never gets
// the answer of a check that began before the change.
TEST(PathWatchTest, ACheckServesQuestionsAskedBeforeItAndNoneAfterAChange) {
  const TempDir tmp;
  const fs::path inbox = tmp / "pool" / "messages" / "inbox";
  fs::create_directories(inbox.parent_path());
  PathWatch watch(inbox.string());
  bool checked = false;
  // An unrelated change in a watched directory (the shared temporary directory) makes a check
  // fall back; then the round starts again.
  for (int round = 0; round < 20 && !checked; ++round) {
    std::filesystem::remove(inbox);
    ASSERT_FALSE(watch.refresh());
    const auto askedBefore = std::chrono::steady_clock::now();
    const std::optional<bool> first = watch.cachedAfter(std::chrono::steady_clock::now());  // a check
    if (!first) continue;
    EXPECT_FALSE(*first);
    fs::create_directory(inbox);
    EXPECT_EQ(watch.cachedAfter(askedBefore), false);  // shares that check: asked before the change
    // A request whose read time was never set (Request's default) shares no check.
    EXPECT_NE(watch.cachedAfter(std::chrono::steady_clock::time_point::max()), false);
    EXPECT_NE(watch.cachedAfter(std::chrono::steady_clock::now()), false);
    checked = true;
  }
  EXPECT_TRUE(checked) << "every round was disturbed";
}

// One thread changes the path and announces each new state; others ask all along. An answer given
// entirely within one announced state (nothing changed while it was asked) must be that state's.
TEST(PathWatchTest, ConcurrentAskersNeverSeeAStateOlderThanTheirQuestion) {
  TempDir tmp;
  const fs::path inbox = tmp / "pool" / "messages" / "inbox";
  fs::create_directories(inbox.parent_path());
  PathWatch watch(inbox.string());
  constexpr int kChanges = 150;
  // Odd: the state of change (seq - 1) / 2 is in place and stays; even: a change is under way.
  std::atomic<int> seq{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, checked{0};
  const auto stateOf = [](int s) { return ((s - 1) / 2) % 2 == 0; };  // change 0 creates

  std::vector<std::jthread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      Asker asker{watch};
      while (!done.load()) {
        const int s1 = seq.load();
        const bool got = asker.ask();
        const int s2 = seq.load();
        if (s1 != s2 || s1 % 2 == 0) continue;
        checked.fetch_add(1);
        if (got != stateOf(s1)) wrong.fetch_add(1);
      }
    });
  }
  for (int change = 0; change < kChanges; ++change) {
    seq.store(2 * change);  // under way
    if (change % 2 == 0) fs::create_directory(inbox);
    else fs::remove(inbox);
    seq.store(2 * change + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  done.store(true);
  askers.clear();
  EXPECT_EQ(wrong.load(), 0) << "of " << checked.load() << " answers checked";
  EXPECT_GT(checked.load(), kChanges);
}

int failingInit() {
  errno = EMFILE;
  return -1;
}
int refuseMessagesDir(int fd, const char* path, std::uint32_t mask) {
  if (std::string_view(path).ends_with("/messages")) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}
std::int64_t networkFileSystem(const char*) { return 0x6969; }  // NFS

// When the watches cannot be set, or would not see every change, nothing is cached and every
// query is a fresh one.
TEST(PathWatchTest, AnUnwatchablePathIsAlwaysQueriedAfresh) {
  struct Case {
    const char* what;
    PathWatchCalls calls;
  };
  const Case cases[] = {
      {"no inotify instance left", {.inotifyInit = failingInit}},
      {"a directory on the way cannot be watched", {.addWatch = refuseMessagesDir}},
      {"a network file system on the way", {.fileSystemType = networkFileSystem}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path inbox = tmp / "pool" / "messages" / "inbox";
    fs::create_directories(inbox.parent_path());
    PathWatch watch(inbox.string(), c.calls);
    Asker asker{watch};
    for (int i = 0; i < 6; ++i) {
      if (i % 2 == 0) fs::create_directory(inbox);
      else fs::remove(inbox);
      EXPECT_EQ(asker.ask(), statSays(inbox)) << i;
      EXPECT_EQ(asker.ask(), statSays(inbox)) << i;
    }
    EXPECT_EQ(asker.fromCache, 0);
  }
}

// A mount over a directory on the way changes the answer without any directory event. Needs a
// mount namespace of its own, so it runs in a child process; skipped where none can be made.
TEST(PathWatchTest, AMountOnTheWayIsAChange) {
  TempDir tmp;
  const fs::path above = tmp / "pool";
  const fs::path inbox = above / "messages" / "inbox";
  fs::create_directories(inbox);
  constexpr int kSkip = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kSkip);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    PathWatch watch(inbox.string());
    // A refresh that drops the watches of a path no longer taken leaves one event: the next
    // refresh settles.
    // The answer once the cache gives it again (1 or 0; -1 when it never does). An unrelated change
    // in a watched directory (the shared temporary directory) makes a check fall back: asked again.
    const auto settled = [&watch] {
      for (int round = 0; round < 20; ++round) {
        const bool fresh = watch.refresh();
        if (const std::optional<bool> cached = watch.cached()) return *cached == fresh ? int(fresh) : -2;
      }
      return -1;
    };
    if (settled() != 1) ::_exit(1);
    if (::mount("none", above.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(kSkip);
    // Twice: the first check takes the event off the mount table's descriptor.
    if (watch.cached() || watch.cached()) ::_exit(2);
    if (settled() != 0) ::_exit(3);
    if (::umount(above.c_str()) != 0) ::_exit(4);
    if (watch.cached() || watch.cached()) ::_exit(5);
    if (settled() != 1) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at check " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace core
