// A file whose whole content follows a reply's body on the wire: an open descriptor and its size.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace http {

class ReplyFile {
 public:
  // Takes ownership of `fd`; the destructor closes it.
  ReplyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~ReplyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace http
