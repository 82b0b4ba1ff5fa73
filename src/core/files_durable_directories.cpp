#include "core/files_durable_directories.h"

#include <cerrno>

#include <fcntl.h>

#include "core/files.h"

namespace core {
namespace {

// The directory holding `dir`, lexically: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string parentOf(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

void syncDirectory(FileCalls& calls, const std::string& dir, int fallbackFd) {
  const int dirFd = calls.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  const bool synced = dirFd >= 0 && (calls.fsync(dirFd) == 0 || errno == EINVAL);
  if (dirFd >= 0) calls.close(dirFd);
  if (!synced && fallbackFd >= 0) calls.syncfs(fallbackFd);
}

bool DurableDirectories::known(const std::string& dir) {
  const std::lock_guard lock(mu_);
  return durable_.contains(dir);
}

void DurableDirectories::syncParentOf(const std::string& dir) {
  // The directory itself is opened only for the fallback: a parent that cannot be listed is
  // synced through the file system of its child.
  const int dirFd = calls_.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  syncDirectory(calls_, parentOf(dir), dirFd);
  if (dirFd >= 0) calls_.close(dirFd);
  const std::lock_guard lock(mu_);
  durable_.insert(dir);
}

Status DurableDirectories::createDirectories(const std::string& path) {
  if (path.empty()) return std::unexpected(pathError("mkdir", path, ENOENT));
  struct stat st {};
  if (known(path) && calls_.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  // A directory made just now, here or by another process, has an entry that is not durable,
  // whatever was known of it.
  return makeDirectoryPath(path, calls_, [this](const std::string& dir, bool made) {
    if (made || !known(dir)) syncParentOf(dir);
  });
}

}  // namespace core
