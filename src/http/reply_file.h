// The part of a reply that is sent after its body without being held in memory whole: bytes the
// connection asks for piece by piece, from offset 0 up to `size()`, and sends as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace http {

class ReplyFile {
 public:
  virtual ~ReplyFile() = default;

  virtual std::uint64_t size() const = 0;
  // Fills `out` with the bytes from `offset` on, as many as fit and remain, and returns how many;
  // 0 only at the end. A failure fails the reply (its Content-Length was promised). Called by one
  // thread at a time for one reply, but a reply may be sent more than once.
  [[nodiscard]] virtual core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const = 0;
};

}  // namespace http
