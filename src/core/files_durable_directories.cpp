#include "core/files_durable_directories.h"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace core {
namespace {

// The directory holding `dir`, lexically: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string parentOf(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// A file system that cannot sync a directory as such says so with one of these.
bool cannotSyncDirectories(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Status syncFileSystem(FileCalls& calls, const std::string& dir, int fd) {
  if (calls.syncfs(fd) != 0) return std::unexpected(pathError("syncfs", dir, errno));
  return ok();
}

// Syncs the entries of `dir` by the rules of syncName, with `fallbackFd` for the file system to
// sync instead. It may be negative: then where the file system cannot sync a directory, it is
// synced through the directory's own descriptor, and a directory that cannot be opened is not
// synced at all (false, with errno the open's), which is no failure here.
Result<bool> syncEntries(FileCalls& calls, const std::string& dir, int fallbackFd) {
  const int dirFd = calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) {
    if (fallbackFd < 0) return false;
    RETURN_IF_ERROR(syncFileSystem(calls, dir, fallbackFd));
    return true;
  }
  Status synced = ok();
  if (calls.fsync(dirFd) != 0) {
    const int err = errno;
    synced = cannotSyncDirectories(err) ? syncFileSystem(calls, dir, fallbackFd >= 0 ? fallbackFd : dirFd)
                                        : std::unexpected(pathError("fsync", dir, err));
  }
  calls.close(dirFd);
  RETURN_IF_ERROR(std::move(synced));
  return true;
}

// Where the sync of the directory holding the new name `path` failed, that name may not survive a
// power cut: the file open as `fd` is taken back, and nothing else is. The name is checked to
// still be the file's (another program may have taken the file away, and the name with it) just
// before it is removed.
Error takeBack(FileCalls& calls, const std::string& path, int fd, Error failure) {
  struct stat ours {};
  struct stat there {};
  std::string why;
  if (calls.fstat(fd, &ours) != 0) {
    why = pathError("fstat", path, errno).text();
  } else if (calls.lstat(path.c_str(), &there) != 0) {
    why = pathError("lstat", path, errno).text();
  } else if (there.st_dev != ours.st_dev || there.st_ino != ours.st_ino) {
    why = fmt::format(kErrNamesAnotherFile, path);
  } else if (calls.unlink(path.c_str()) != 0) {
    why = pathError("unlink", path, errno).text();
  } else {
    return failure;
  }
  return Error::wrap({}, std::move(failure), fmt::format(kErrNotTakenBack, path, why));
}

}  // namespace

Status syncName(FileCalls& calls, const std::string& path, int fd) {
  const std::string dir = pathDir(path);
  ASSIGN_OR_RETURN(const bool synced, syncEntries(calls, dir, fd));
  // Only without a descriptor to fall back on, and then errno is still the open's.
  if (!synced) return std::unexpected(pathError("open", dir, errno));
  return ok();
}

Status syncNewName(FileCalls& calls, const std::string& path, int fd) {
  Status synced = syncName(calls, path, fd);
  if (!synced) return std::unexpected(takeBack(calls, path, fd, std::move(synced).error()));
  return ok();
}

bool DurableDirectories::known(const std::string& dir) {
  const std::lock_guard lock(mu_);
  return durable_.contains(dir);
}

Status DurableDirectories::syncParentOf(const std::string& dir) {
  // The directory itself is opened only for the fallback: a parent that cannot be listed is
  // synced through the file system of its child.
  const int dirFd = calls_.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const Result<bool> synced = syncEntries(calls_, parentOf(dir), dirFd);
  if (dirFd >= 0) calls_.close(dirFd);
  RETURN_IF_ERROR(synced);
  // Neither the parent nor `dir` can be opened (write-only drop directories). The write goes on:
  // what it does next below `dir` finds `dir` unopenable too, and so syncs the whole file system
  // (through a directory further down, or through the file itself) after this entry was made.
  // Until a sync of its own succeeds, `dir` is not remembered.
  if (*synced) {
    const std::lock_guard lock(mu_);
    durable_.insert(dir);
  }
  return ok();
}

Status DurableDirectories::createDirectories(const std::string& path) {
  if (path.empty()) return std::unexpected(pathError("mkdir", path, ENOENT));
  struct stat st {};
  if (known(path) && calls_.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  // A directory made just now, here or by another process, has an entry that is not durable,
  // whatever was known of it. After a failed sync the walk still ends (it cannot be stopped half
  // way), but syncs nothing more: the write fails with the first failure.
  Status synced = ok();
  RETURN_IF_ERROR(makeDirectoryPath(path, calls_, [&](const std::string& dir, bool made) {
    if (synced && (made || !known(dir))) synced = syncParentOf(dir);
  }));
  return synced;
}

}  // namespace core
