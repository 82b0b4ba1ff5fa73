#include "service/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace service {
namespace {

// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

// "/tmp/vwa/" names the same directory as "/tmp/vwa", but lstat would follow a symbolic link
// written with the slash.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Root can change anything anyway; any other user but this one is someone else.
bool someoneElse(uid_t owner) { return owner != ::geteuid() && owner != 0; }

// What the messages say of the entry judged: the state directory itself, or where a link led.
std::string subjectOf(const std::string& dir, const std::string& at) {
  if (at == dir) return "state directory " + dir;
  return "state directory " + dir + " links to " + at + ", which";
}

core::Result<std::string> readLink(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(core::pathError("readlink", link, errno));
  target.resize(static_cast<std::size_t>(n));
  if (target.starts_with('/')) return target;
  return core::pathJoin({core::pathDir(link), target});
}

std::unexpected<core::Error> ownedByAnother(const std::string& subject, uid_t owner) {
  return core::errorf("{} is owned by uid {}, not by this service's uid {}", subject, owner, ::geteuid());
}

// In a sticky directory that others may write into, nobody else can remove or rename the
// service's files, but anyone can have put an entry under their names first: such an entry must
// be the service's own and not a link. Anyone else's, root's included, is not the service's to
// use, and where the directory is not the service's it could not even be replaced.
core::Status checkSharedFiles(const std::string& dir, mode_t mode, std::span<const std::string_view> fileNames) {
  for (const std::string_view name : fileNames) {
    const std::string file = core::pathJoin({dir, name});
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(core::pathError("lstat", file, errno));
    }
    const std::string subject = fmt::format("state file {} in a shared directory (mode {:04o})", file, mode & 07777);
    if (S_ISLNK(st.st_mode)) return core::errorf("{} is a symbolic link", subject);
    if (st.st_uid != ::geteuid()) return ownedByAnother(subject, st.st_uid);
  }
  return core::ok();
}

}  // namespace

core::Status prepareStateDir(const std::string& path, std::span<const std::string_view> fileNames) {
  const std::string dir = withoutTrailingSlashes(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    RETURN_IF_ERROR(core::createDirectories(path));
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(core::pathError("lstat", dir, errno));
  }
  // Each link on the way must be one that only this user (or root) could have made or changed.
  std::string at = dir;
  for (int links = 0; S_ISLNK(st.st_mode); ++links) {
    if (someoneElse(st.st_uid)) {
      return core::errorf("{} is a symbolic link owned by uid {}, not by this service's uid {}", subjectOf(dir, at),
                          st.st_uid, ::geteuid());
    }
    if (links == kMaxLinks) return std::unexpected(core::pathError("stat", dir, ELOOP));
    ASSIGN_OR_RETURN(at, readLink(at));
    if (::lstat(at.c_str(), &st) != 0) return std::unexpected(core::pathError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(core::pathError("mkdir", at, ENOTDIR));
  if (someoneElse(st.st_uid)) return ownedByAnother(subjectOf(dir, at), st.st_uid);
  if ((st.st_mode & S_IWOTH) == 0) return core::ok();
  if ((st.st_mode & S_ISVTX) == 0) {
    return core::errorf("{} is writable by others (mode {:04o})", subjectOf(dir, at), st.st_mode & 07777);
  }
  return checkSharedFiles(at, st.st_mode, fileNames);
}

}  // namespace service
