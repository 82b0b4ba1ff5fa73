// The file part of a reply: an open file that the connection sends from offset 0, `size` bytes,
// without reading it into memory.
#pragma once

#include <cstdint>

namespace http {

class ReplyFile {
 public:
  // Takes ownership of `fd`; it is closed when the last reply holding it is gone.
  ReplyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~ReplyFile();
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace http
