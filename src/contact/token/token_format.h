// The password-sealed token: the "ct" member of an "aes-256-gcm" envelope. Other programs write
// and read it, so every size here is fixed.
//
//   token = b64(nonce[12]) ":" b64(tag[16]) ":" b64(ciphertext[n])     (tag BEFORE ciphertext)
//           16 chars           24 chars, "=="   4*ceil(n/3) chars      => 42 + 4*ceil(n/3)
//
//   key   = PBKDF2-HMAC-SHA-256(password bytes as given, kSalt, kIterations, 32 bytes)
//   AES-256-GCM, 12-byte random nonce, 16-byte tag, no additional authenticated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace contact::token {

inline constexpr char kTokenSeparator = ':';
inline constexpr std::size_t kTokenParts = 3;
inline constexpr std::size_t kNonceB64Chars = 16, kTagB64Chars = 24;
inline constexpr std::string_view kSalt = "kq-zed-lumo-fnar-v7";  // the same for every participant
inline constexpr std::int64_t kIterations = 100000;

constexpr std::size_t tokenLength(std::size_t plaintextBytes) {
  return kNonceB64Chars + 1 + kTagB64Chars + 1 + 4 * ((plaintextBytes + 2) / 3);
}
static_assert(tokenLength(0) == 42);

}  // namespace contact::token
