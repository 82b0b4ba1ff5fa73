// What makes the directory entries of one process's durable writes survive a power cut: a new
// name lasts only once the directory holding it is synced, and a new directory only once its
// parent is. Shared by the concurrent writers of the process, so that a directory made by one
// writer is not trusted by another before its parent's sync, and so that writers renaming into one
// directory at the same time share its sync.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "core/files_calls.h"

namespace core {

// Whether concurrent writers into one directory share its sync (kShared) or each sync it on
// their own (kPerWriter).
enum class SyncSharing { kShared, kPerWriter };

class DirectorySync {
 public:
  // `calls` must outlive the object.
  explicit DirectorySync(FileCalls& calls = systemFileCalls(), SyncSharing sharing = SyncSharing::kShared)
      : calls_(calls), sharing_(sharing) {}
  DirectorySync(const DirectorySync&) = delete;
  DirectorySync& operator=(const DirectorySync&) = delete;

  FileCalls& calls() { return calls_; }

  // Creates `path` and every missing parent with mode argument 0755 (the umask applies), like
  // core::createDirectories, and returns once every directory on the way is durable: the parent of
  // each directory made here is synced, and so is the parent of each one found that this object
  // has not seen synced (another writer of the process may have made it a moment ago). Once
  // `path` is known durable, a call costs one stat. Error: "mkdir <path>: <reason>".
  [[nodiscard]] Status createDirectories(const std::string& path);

  // Returns once a sync of `dir` that started after this call has ended, so every entry renamed,
  // linked or removed in `dir` before the call is durable. Under kShared, one sync serves every
  // writer waiting for it. Where `dir` cannot be opened or synced (a drop directory the process
  // may write into but not list), syncs the file system of `fallbackFd` instead (when it is not
  // negative). Some file systems cannot sync a directory at all (EINVAL); their entries are as
  // durable as they get. Nothing here fails: the entries are in place either way.
  void syncEntries(const std::string& dir, int fallbackFd);

 private:
  struct Round {
    std::uint64_t requested = 0;  // writers that have asked for a sync of the directory
    std::uint64_t done = 0;       // writers covered by the syncs ended so far
    bool running = false;
  };

  bool known(const std::string& dir);
  void syncParentOf(const std::string& dir);

  FileCalls& calls_;
  const SyncSharing sharing_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::string, Round> rounds_;  // by directory
  std::set<std::string> durable_;        // directories whose entry in their parent is synced
};

// One sync of `dir` with `calls`, falling back to the file system of `fallbackFd` as
// DirectorySync::syncEntries describes; for writers that share nothing.
void syncDirectory(FileCalls& calls, const std::string& dir, int fallbackFd);

}  // namespace core
