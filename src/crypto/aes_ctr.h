// AES-256 in counter mode under a key of its own, drawn from the secure random source and wiped
// when the cipher goes away: for data that must not rest on a disk in the clear but is read back
// only by the process that wrote it (no authentication: the file is the process's own, unnamed).
//
// The key stream is addressed by byte offset, so any stretch of a stream can be encrypted or
// decrypted on its own, in any order and from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "crypto/key.h"

namespace crypto {

inline constexpr std::size_t kCtrBlockBytes = 16;

class Aes256Ctr {
 public:
  // A fresh random key and initial counter; nothing outlives the object.
  Aes256Ctr();

  // XORs `bytes`, which stand at `offset` of the stream, with the key stream there: the same
  // call encrypts and decrypts. Fails only when the library fails.
  [[nodiscard]] core::Status apply(std::uint64_t offset, std::span<char> bytes) const;

 private:
  Key key_;
  std::array<std::uint8_t, kCtrBlockBytes> initialCounter_{};
};

}  // namespace crypto
