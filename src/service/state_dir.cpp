/*
 * Makes the state directory when lstat finds nothing, then judges the entry by type, owner and
 * write bits, in that order; the first failed test gives the error. A directory just created
 * passes through the same tests as one that was already there.
 */
#include "service/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/try.h"

namespace service {
namespace {

// "/tmp/vwa/" names the same directory as "/tmp/vwa", but lstat would follow a symbolic link
// written with the slash.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Expects at least one of the two write bits to be set; mode 0775 gives "group".
std::string_view writableBy(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0;
  const bool others = (mode & S_IWOTH) != 0;
  if (group && others) return "group and others";
  return group ? "group" : "others";
}

}  // namespace

core::Status prepareStateDir(const std::string& path) {
  const std::string dir = withoutTrailingSlashes(path);
  struct stat st {};
  // Any lstat failure leads to creation, not just a missing entry. The second lstat is needed
  // because the tests below read st.
  if (::lstat(dir.c_str(), &st) != 0) {
    RETURN_IF_ERROR(core::createDirectories(path));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return core::errorf("state directory {} is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(core::pathError("mkdir", dir, ENOTDIR));
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return core::errorf("state directory {} is owned by uid {}, not by this service's uid {}", dir, st.st_uid, self);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::errorf("state directory {} is writable by {} (mode {:04o})", dir, writableBy(st.st_mode),
                        st.st_mode & 07777);
  }
  return core::ok();
}

}  // namespace service
