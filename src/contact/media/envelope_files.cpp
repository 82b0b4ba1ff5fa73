/*
 * Lists a directory in one pass, filtering by suffix and then by type, and sorts at the end
 * because readdir promises no order. The listing gives bare names while the reader takes a path,
 * so the caller joins them. A file can vanish between the two calls, and the read then reports it.
 */
#include "contact/media/envelope_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "contact/media/media_messages.h"
#include "core/files.h"

namespace contact::media {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

bool isDirectory(int dirFd, const struct dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  // Some file systems do not fill d_type; ask for the entry's own status (links not followed).
  struct stat st {};
  // An entry whose status cannot be had counts as no directory and stays in the list, so the
  // trouble shows when the file is read.
  if (::fstatat(dirFd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

core::Result<std::vector<std::string>> envelopeFiles(std::string_view dir) {
  const std::string path(dir);
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(core::pathError("open", path, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; it is
    // cleared each round because the fstatat of the round before may have set it.
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(core::pathError("read", path, errno));
      break;
    }
    const std::string_view name(e->d_name);
    // Testing the suffix first spares other entries the possible status query.
    if (!name.ends_with(kEnvelopeExtension) || isDirectory(::dirfd(d.get()), *e)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

core::Result<std::string> readEnvelopeFile(const std::string& path) {
  return core::readRegularFile(path, kMaxEnvelopeFileBytes);
}

}  // namespace contact::media
