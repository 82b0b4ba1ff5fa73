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
#include <string_view>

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
  // `path` is known durable, a call costs one stat. A directory is known durable only once a sync
  // of its entry has succeeded; a failed one fails the call, as syncName says. Errors:
  // "mkdir <path>: <reason>", "fsync <parent>: <reason>", "syncfs <parent>: <reason>".
  [[nodiscard]] Status createDirectories(const std::string& path);

 private:
  bool known(const std::string& dir);
  Status syncParentOf(const std::string& dir);

  FileCalls& calls_;
  std::mutex mu_;
  std::set<std::string> durable_;  // directories whose entry in their parent is synced
};

// Returns once the name `path` of the file open as `fd` is durable: the directory holding it
// (pathDir(path)) is synced, so every entry renamed, linked or removed in it before the call is
// durable too. Where the directory cannot be opened (a drop directory the process may write into
// but not list), or its file system cannot sync a directory (EINVAL, ENOSYS, EOPNOTSUPP), the
// file system holding `fd` is synced instead, and that sync decides. Any other failure of the
// directory's sync is the call's. Errors: "fsync <dir>: <reason>", "syncfs <dir>: <reason>".
[[nodiscard]] Status syncName(FileCalls& calls, const std::string& path, int fd);

// syncName for a name the caller has just made for the file, replacing nothing. When the sync
// fails, the name might not survive a power cut while the file is already there for others to
// take: the file is taken back (that name is removed, once seen to still be the file's) and the
// failure returned. Where it cannot be taken back, the failure is returned with
// kErrNotTakenBack appended, naming the file.
[[nodiscard]] Status syncNewName(FileCalls& calls, const std::string& path, int fd);

// Appended to the failed sync's text: the path and why it stays.
inline constexpr std::string_view kErrNotTakenBack = "; {} was placed and could not be taken back: {}";
// Why, when the name names another file by now.
inline constexpr std::string_view kErrNamesAnotherFile = "{} names another file now";

}  // namespace core
