/*
 * Encodes entries one by one into a buffer and empties it into the temporary file whenever it
 * reaches the flush size. Without a file, fd_ stays -1 and the same buffer simply grows. finish()
 * passes the descriptor or the buffer on, so it is called once, after the last add.
 */
#include "contact/media/read_spool.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.h"

namespace contact::media {
namespace {

// Entries are written out in pieces of about this size: few system calls, little memory.
constexpr std::size_t kFlushBytes = 256 * 1024;

}  // namespace

SpooledEntries::SpooledEntries(int fd, std::uint64_t size, std::string inMemory)
    : fd_(fd), size_(size), inMemory_(std::move(inMemory)) {}

// Leaves -1 behind, so that only one of the two destructors closes the descriptor.
SpooledEntries::SpooledEntries(SpooledEntries&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), inMemory_(std::move(other.inMemory_)) {}

SpooledEntries::~SpooledEntries() {
  if (fd_ >= 0) ::close(fd_);
}

int SpooledEntries::releaseFd() { return std::exchange(fd_, -1); }

ReadSpool::ReadSpool(const std::string& tempDir) : tempDir_(tempDir) {
  if (core::Result<int> fd = core::openUnnamedTemporary(tempDir)) fd_ = *fd;
}

ReadSpool::~ReadSpool() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status ReadSpool::add(ReadEntry entry) {
  // Tests count_ and not the buffer, which is empty again after a flush although entries came
  // before. Three entries give {..},{..},{..} without brackets.
  if (count_ > 0) buffer_.push_back(',');
  encodeEntryTo(buffer_, entry);
  ++count_;
  if (fd_ >= 0 && buffer_.size() >= kFlushBytes) return flush();
  return core::ok();
}

core::Status ReadSpool::add(BadEntry bad) {
  bad_.push_back(std::move(bad));
  return core::ok();
}

core::Status ReadSpool::flush() {
  // write may take only part: of 300000 bytes with 200000 taken, the next round offers 100000.
  // After a failure buffer_ is still whole though part of it may be in the file, so adding must
  // stop there.
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::pathError("write", tempDir_, errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  written_ += buffer_.size();
  buffer_.clear();
  return core::ok();
}

core::Result<SpooledEntries> ReadSpool::finish() {
  if (fd_ < 0) return SpooledEntries(-1, buffer_.size(), std::move(buffer_));
  if (core::Status flushed = flush(); !flushed) return std::unexpected(std::move(flushed).error());
  // The exchange gives the descriptor away, so the spool's destructor does not close it.
  return SpooledEntries(std::exchange(fd_, -1), written_, {});
}

}  // namespace contact::media
