#include "core/files_durable_directories.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/result_matchers.h"
#include "support/slurp.h"
#include "support/sync_faults.h"
#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::SyncFaultCalls;
using testing_support::SyncFaults;
using testing_support::TempDir;

// Counts the directory syncs and the stats; a sync can be made slow, so that callers pile up.
class CountingCalls final : public FileCalls {
 public:
  explicit CountingCalls(std::chrono::milliseconds syncTime = {}) : syncTime_(syncTime) {}
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FileCalls::open(path, flags, mode);
    const std::lock_guard lock(mu_);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0) dirs_[fd] = path;
    return fd;
  }
  int fsync(int fd) override {
    std::this_thread::sleep_for(syncTime_);
    const std::lock_guard lock(mu_);
    if (const auto it = dirs_.find(fd); it != dirs_.end()) synced_.push_back(it->second);
    return FileCalls::fsync(fd);
  }
  int close(int fd) override {
    const std::lock_guard lock(mu_);
    dirs_.erase(fd);
    return FileCalls::close(fd);
  }
  int stat(const char* path, struct stat* st) override {
    const std::lock_guard lock(mu_);
    ++stats_;
    return FileCalls::stat(path, st);
  }
  std::vector<std::string> synced() {
    const std::lock_guard lock(mu_);
    return std::exchange(synced_, {});
  }
  int stats() {
    const std::lock_guard lock(mu_);
    return std::exchange(stats_, 0);
  }

 private:
  const std::chrono::milliseconds syncTime_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;
  std::vector<std::string> synced_;
  int stats_ = 0;
};

TEST(DurableDirectoriesTest, TheParentOfEveryDirectoryMadeIsSyncedOnce) {
  TempDir tmp;
  CountingCalls calls;
  DurableDirectories dirs(calls);
  const std::string root = tmp.str();
  // Seen synced once, the existing root costs nothing more.
  ASSERT_THAT(dirs.createDirectories(root), IsOk());
  calls.synced();
  ASSERT_THAT(dirs.createDirectories(root + "/a/b/c"), IsOk());
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
  EXPECT_THAT(calls.synced(), ElementsAre(root, root + "/a", root + "/a/b"));

  // Known durable: one stat, no sync.
  calls.stats();
  ASSERT_THAT(dirs.createDirectories(root + "/a/b/c"), IsOk());
  EXPECT_THAT(calls.synced(), IsEmpty());
  EXPECT_EQ(calls.stats(), 1);

  // Removed by someone else: made again, and synced again.
  fs::remove(tmp / "a" / "b" / "c");
  ASSERT_THAT(dirs.createDirectories(root + "/a/b/c"), IsOk());
  EXPECT_THAT(calls.synced(), ElementsAre(root + "/a/b"));
}

TEST(DurableDirectoriesTest, ADirectoryFoundButNotSeenSyncedHasItsParentSynced) {
  TempDir tmp;
  fs::create_directories(tmp / "made" / "by-another");
  CountingCalls calls;
  DurableDirectories dirs(calls);
  ASSERT_THAT(dirs.createDirectories(tmp.str()), IsOk());
  calls.synced();
  ASSERT_THAT(dirs.createDirectories((tmp / "made" / "by-another").string()), IsOk());
  EXPECT_THAT(calls.synced(), ElementsAre(tmp.str(), tmp.str() + "/made"));
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// After the rename, the directory holding the new name is synced; where it cannot sync a
// directory or cannot be opened, syncfs decides. A failure fails the write and takes the file
// back, so no name is left that might not survive.
TEST(SyncNewNameTest, AFailedSyncOfTheNamesDirectoryFailsTheWriteAndTakesTheFileBack) {
  struct Case {
    const char* what;
    int dirSync;             // errno of the directory's fsync, 0: it works
    bool unopenable;         // the directory cannot be opened
    int fileSystemSync;      // errno of syncfs, 0: it works
    const char* failedCall;  // the call named by the failure, or "" when the write succeeds
    int fileSystemSyncs;
  };
  const Case cases[] = {
      {"the directory syncs: syncfs is not asked", 0, false, EIO, "", 0},
      {"EIO", EIO, false, 0, "fsync", 0},
      {"EINVAL, then a failing syncfs", EINVAL, false, EIO, "syncfs", 1},
      {"EINVAL, then a good syncfs", EINVAL, false, 0, "", 1},
      {"ENOSYS, then a good syncfs", ENOSYS, false, 0, "", 1},
      {"EOPNOTSUPP, then a failing syncfs", EOPNOTSUPP, false, EIO, "syncfs", 1},
      {"cannot be opened, then a failing syncfs", 0, true, EIO, "syncfs", 1},
      {"cannot be opened, then a good syncfs", 0, true, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp.str();
    SyncFaults faults{.fileSystemSync = c.fileSystemSync};
    if (c.dirSync != 0) faults.dirSync[dir] = c.dirSync;
    if (c.unopenable) faults.unopenable.insert(dir);
    SyncFaultCalls calls(std::move(faults));
    DurableDirectories dirs(calls);
    const Result<WriteOutcome> written =
        atomicWrite(dir + "/f.sarn", "x\n", Replace::kNever, Durability::kSynced, &dirs);
    EXPECT_EQ(calls.fileSystemSyncs(), c.fileSystemSyncs);
    if (*c.failedCall == '\0') {
      EXPECT_THAT(written, testing::Optional(WriteOutcome::kWritten));
      EXPECT_THAT(entries(tmp.path()), ElementsAre("f.sarn"));
    } else {
      EXPECT_THAT(written, HasErrorText(fmt::format("{} {}: input/output error", c.failedCall, dir)));
      EXPECT_THAT(entries(tmp.path()), IsEmpty());
    }
  }

  // A write that replaced a file has nothing to take back: it fails, and the new content stays.
  TempDir tmp;
  SyncFaultCalls calls(SyncFaults{.dirSync = {{tmp.str(), EIO}}});
  DurableDirectories dirs(calls);
  EXPECT_THAT(atomicWrite(tmp.str() + "/heartbeat.json", "x", Replace::kAllowed, Durability::kSynced, &dirs),
              HasErrorText(fmt::format("fsync {}: input/output error", tmp.str())));
  EXPECT_THAT(entries(tmp.path()), ElementsAre("heartbeat.json"));
}

// Exactly the file placed is taken back. Where that cannot be done, the failure names the file.
TEST(SyncNewNameTest, AFileThatCannotBeTakenBackIsNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> meanwhile;  // during the directory's sync
    bool refuseUnlink;
    std::string why;   // after "could not be taken back: ", "{}" for the file's path
    std::string left;  // what the name holds afterwards, "" for nothing
  };
  const Case cases[] = {
      {"the name cannot be removed", nullptr, true, "unlink {}: operation not permitted", "ours\n"},
      {"another program took the file away", [](const fs::path& f) { fs::remove(f); }, false,
       "lstat {}: no such file or directory", ""},
      {"and put another file there",
       [](const fs::path& f) {
         fs::remove(f);
         std::ofstream(f) << "theirs\n";
       },
       false, "{} names another file now", "theirs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp / "f.sarn";
    SyncFaults faults{.dirSync = {{tmp.str(), EIO}}};
    if (c.refuseUnlink) faults.unlink[file.string()] = EPERM;
    if (c.meanwhile) faults.beforeDirSync = [&](const std::string&) { c.meanwhile(file); };
    SyncFaultCalls calls(std::move(faults));
    DurableDirectories dirs(calls);
    EXPECT_THAT(atomicWrite(file.string(), "ours\n", Replace::kNever, Durability::kSynced, &dirs),
                HasErrorText(fmt::format("fsync {}: input/output error; {} was placed and could not be taken back: {}",
                                         tmp.str(), file.string(), fmt::format(fmt::runtime(c.why), file.string()))));
    if (c.left.empty()) {
      EXPECT_THAT(entries(tmp.path()), IsEmpty());
    } else {
      EXPECT_THAT(entries(tmp.path()), ElementsAre("f.sarn"));
      EXPECT_EQ(testing_support::slurp(file), c.left);
    }
  }
}

// Before the rename, the parent of each directory on the way is synced: a failure there fails the
// call, and the directory is not remembered, so the next call syncs it again; once that sync
// succeeds, the directory is durable and costs one stat.
TEST(DurableDirectoriesTest, AFailedParentSyncFailsAndOnlyAGoodOneIsRemembered) {
  struct Case {
    const char* what;
    int dirSync;
    bool unopenable;
    int fileSystemSync;
    const char* failedCall;
  };
  const Case cases[] = {
      {"EIO", EIO, false, 0, "fsync"},
      {"EINVAL, then a failing syncfs", EINVAL, false, EIO, "syncfs"},
      {"cannot be opened, then a failing syncfs", 0, true, EIO, "syncfs"},
      {"EINVAL, then a good syncfs", EINVAL, false, 0, ""},
      {"cannot be opened, then a good syncfs", 0, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string parent = tmp.str() + "/a";
    const std::string path = parent + "/b";
    SyncFaultCalls calls;
    DurableDirectories dirs(calls);
    ASSERT_THAT(dirs.createDirectories(tmp.str()), IsOk());
    SyncFaults faults{.fileSystemSync = c.fileSystemSync};
    if (c.dirSync != 0) faults.dirSync[parent] = c.dirSync;
    if (c.unopenable) faults.unopenable.insert(parent);
    calls.setFaults(std::move(faults));
    if (*c.failedCall == '\0') {
      EXPECT_THAT(dirs.createDirectories(path), IsOk());
    } else {
      EXPECT_THAT(dirs.createDirectories(path),
                  HasErrorText(fmt::format("{} {}: input/output error", c.failedCall, parent)));
      EXPECT_TRUE(fs::is_directory(path));  // made, but not durable
      calls.setFaults({});
      calls.dirSyncs();
      ASSERT_THAT(dirs.createDirectories(path), IsOk());
      EXPECT_THAT(calls.dirSyncs(), ElementsAre(parent)) << "synced again";
    }
    calls.dirSyncs();
    calls.fileSystemSyncs();
    ASSERT_THAT(dirs.createDirectories(path), IsOk());
    EXPECT_THAT(calls.dirSyncs(), IsEmpty()) << "remembered";
    EXPECT_EQ(calls.fileSystemSyncs(), 0);
  }
}

// A directory below one that cannot be opened, and that cannot be opened itself (drop directories
// the process may write into but not list): nothing can sync its entry now, which fails nothing,
// since the write into it syncs the whole file system. It is not remembered.
TEST(DurableDirectoriesTest, ADirectoryThatNothingCanSyncIsNotRemembered) {
  TempDir tmp;
  const std::string drop = tmp.str() + "/drop";
  const std::string events = drop + "/events";
  fs::create_directories(events);
  SyncFaultCalls calls(SyncFaults{.unopenable = {drop, events}});
  DurableDirectories dirs(calls);
  ASSERT_THAT(dirs.createDirectories(tmp.str()), IsOk());
  calls.dirSyncs();
  ASSERT_THAT(dirs.createDirectories(events), IsOk());
  EXPECT_EQ(calls.fileSystemSyncs(), 0);
  EXPECT_THAT(calls.dirSyncs(), ElementsAre(tmp.str())) << "drop's entry is synced";

  // The write that follows: the directory of the name cannot be opened, so syncfs decides.
  EXPECT_THAT(atomicWrite(events + "/sig-1-0.sarn", "x\n", Replace::kNever, Durability::kSynced, &dirs),
              testing::Optional(WriteOutcome::kWritten));
  EXPECT_EQ(calls.fileSystemSyncs(), 1);

  // Once drop can be opened, events' entry is synced: it was not taken as durable before.
  calls.setFaults({});
  ASSERT_THAT(dirs.createDirectories(events), IsOk());
  EXPECT_THAT(calls.dirSyncs(), ElementsAre(drop));
}

}  // namespace
}  // namespace core
