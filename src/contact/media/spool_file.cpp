#include "contact/media/spool_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.h"

namespace contact::media {

core::Result<std::unique_ptr<SpoolFile>> SpoolFile::create(const std::string& dir, core::ByteBudget& budget,
                                                           SpoolWrite write) {
  core::Result<int> fd = core::openUnnamedTemporary(dir);
  if (!fd) return std::unexpected(std::move(fd).error());
  return std::unique_ptr<SpoolFile>(new SpoolFile(*fd, dir, budget, write != nullptr ? write : ::pwrite));
}

SpoolFile::SpoolFile(int fd, std::string dir, core::ByteBudget& budget, SpoolWrite write)
    : fd_(fd), dir_(std::move(dir)), share_(budget), write_(write) {}

SpoolFile::~SpoolFile() { ::close(fd_); }

SpoolFile::Appended SpoolFile::append(std::string_view bytes, std::uint64_t& at) {
  if (failed_) return Appended::kFailed;
  if (!share_.grow(bytes.size())) return Appended::kNoBudget;
  // The ciphertext apart from the caller's bytes, which stay as they are should the write fail.
  std::string sealed(bytes);
  if (!cipher_.apply(end_, sealed)) failed_ = true;
  for (std::size_t done = 0; !failed_ && done < sealed.size();) {
    const ssize_t n = write_(fd_, sealed.data() + done, sealed.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed_ = true;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (failed_) {
    // What a failed write left past the end is never read; its room stays counted until the file
    // goes, since the file may hold it.
    return Appended::kFailed;
  }
  at = end_;
  end_ += bytes.size();
  return Appended::kWritten;
}

core::Status SpoolFile::read(std::uint64_t offset, std::span<char> out) const {
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::pathError("read", dir_, errno));
    if (n == 0) return core::errorf("read {}: the spool file ended early", dir_);
    done += static_cast<std::size_t>(n);
  }
  return cipher_.apply(offset, out);
}

}  // namespace contact::media
