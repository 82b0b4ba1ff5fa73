// HMAC-SHA-256 of a message under a key of any length.
#pragma once

#include <string_view>

#include "crypto/sha256.h"

namespace crypto {

// The 32-byte MAC. Like sha256, a MAC the library cannot compute ends the process.
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

}  // namespace crypto
