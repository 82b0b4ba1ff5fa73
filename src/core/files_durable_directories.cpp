#include "core/files_durable_directories.h"

#include <cerrno>

#include <fcntl.h>

#include "core/files.h"

namespace core {
namespace {

constexpr mode_t kDirMode = 0755;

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
  // Walk the prefixes from the top, so the first entry in the way is the one named.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string prefix = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    const bool last = pos >= path.size() || path.find_first_not_of('/', pos) == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/') {
      // Made just now, here or by another process: its entry is not durable, whatever was known.
      bool made = false;
      if (calls_.stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(pathError("mkdir", prefix, ENOTDIR));
      } else if (calls_.mkdir(prefix.c_str(), kDirMode) != 0) {
        const int err = errno;
        // Another process may have made it in the meantime.
        if (err != EEXIST || calls_.stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return std::unexpected(pathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
        }
        made = true;
      } else {
        made = true;
      }
      if (made || !known(prefix)) syncParentOf(prefix);
    }
    if (last) return ok();
  }
}

}  // namespace core
