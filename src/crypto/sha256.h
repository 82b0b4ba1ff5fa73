// SHA-256 of a byte string, as 32 bytes or as 64 lowercase hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

// The digest of `data`, computed by the library. Hashing allocates nothing and cannot fail.
Sha256Digest sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace crypto
