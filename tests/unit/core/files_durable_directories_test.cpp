#include "core/files_durable_directories.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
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

}  // namespace
}  // namespace core
