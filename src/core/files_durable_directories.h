// What makes the directory entries of one process's durable writes survive a power cut: a new
// name lasts only once the directory holding it is synced, and a new directory only once its
// parent is. Shared by the concurrent writers of the process, so that a directory made by one
// writer is not trusted by another before its parent's sync.
//
// Writers renaming into one directory at the same time each sync it: one sync shared among them
// (started after all their renames) was tried and paid nothing beyond the runs' swing, since the
// kernel already lets concurrent syncs of one directory share the disk's flush.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "core/files_calls.h"

namespace core {

class DurableDirectories {
 public:
  // `calls` must outlive the object.
  explicit DurableDirectories(FileCalls& calls = systemFileCalls()) : calls_(calls) {}
  DurableDirectories(const DurableDirectories&) = delete;
  DurableDirectories& operator=(const DurableDirectories&) = delete;

  FileCalls& calls() { return calls_; }

  // Creates `path` and every missing parent with mode argument 0755 (the umask applies), like
  // core::createDirectories, and returns once every directory on the way is durable: the parent of
  // each directory made here is synced, and so is the parent of each one found that this object
  // has not seen synced (another writer of the process may have made it a moment ago). Once
  // `path` is known durable, a call costs one stat. Error: "mkdir <path>: <reason>".
  [[nodiscard]] Status createDirectories(const std::string& path);

 private:
  bool known(const std::string& dir);
  void syncParentOf(const std::string& dir);

  FileCalls& calls_;
  std::mutex mu_;
  std::set<std::string> durable_;  // directories whose entry in their parent is synced
};

// Returns once `dir` is synced, so every entry renamed, linked or removed in it before the call is
// durable. Where `dir` cannot be opened or synced (a drop directory the process may write into but
// not list), syncs the file system of `fallbackFd` instead (when it is not negative). Some file
// systems cannot sync a directory at all (EINVAL); their entries are as durable as they get.
// Nothing here fails: the entries are in place either way.
void syncDirectory(FileCalls& calls, const std::string& dir, int fallbackFd);

}  // namespace core
