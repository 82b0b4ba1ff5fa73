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

// The digest of `data`. Hashing allocates nothing and cannot fail.
Sha256Digest sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

// The compression engines, selectable for tests and benchmarks.
enum class Sha256Engine { kBest, kPortable, kShaNi };

// kBest and kPortable always; kShaNi when the processor has the SHA extensions and SSE4.1.
bool sha256EngineAvailable(Sha256Engine engine);

// The digest of `data` computed here with `engine`, for texts of any length; sha256() takes this
// way for short texts. REQUIRES: sha256EngineAvailable(engine).
Sha256Digest sha256(Sha256Engine engine, std::string_view data);

}  // namespace crypto
