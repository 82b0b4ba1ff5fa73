// AES-256 in Galois/Counter Mode with a 12-byte nonce, a 16-byte tag and no additional
// authenticated data. Authentication failure is an error and never yields plaintext.
//
// Set-up runs in two steps so that a caller can tell a refused key from a refused mode:
// Aes256Gcm::create (the block cipher under the key), then setUpGcm (the mode and its sizes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/error.h"
#include "crypto/key.h"
#include "crypto/ossl_ptr.h"

namespace crypto {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// The text of an authentication failure (wrong key, altered nonce, tag or ciphertext).
inline constexpr std::string_view kErrAuthFailed = "cipher: message authentication failed";

using ByteView = std::span<const std::uint8_t>;

struct Sealed {
  std::string ciphertext;  // as long as the plaintext
  std::array<std::uint8_t, kTagBytes> tag{};
};

class Aes256Gcm {
 public:
  enum class Direction { kSeal, kOpen };

  // The block cipher under `key`, for one direction. Fails when the library refuses the key.
  [[nodiscard]] static core::Result<Aes256Gcm> create(const Key& key, Direction direction);

  // Sets up GCM with the 12-byte nonce. Fails when the library refuses the mode.
  [[nodiscard]] core::Status setUpGcm();

  // REQUIRES: created with kSeal, setUpGcm succeeded; the nonce is never reused under this key.
  // Fails when the nonce is not 12 bytes or the library fails.
  [[nodiscard]] core::Result<Sealed> seal(ByteView nonce, ByteView plaintext);

  // REQUIRES: created with kOpen, setUpGcm succeeded. Fails with kErrAuthFailed when the tag does
  // not verify (the partial output is wiped), or when the nonce or tag has the wrong size.
  [[nodiscard]] core::Result<std::string> open(ByteView nonce, ByteView ciphertext, ByteView tag);

 private:
  Aes256Gcm(OsslPtr<EVP_CIPHER_CTX> ctx, Direction direction) : ctx_(std::move(ctx)), direction_(direction) {}
  OsslPtr<EVP_CIPHER_CTX> ctx_;
  Direction direction_;
};

// One-shot forms of the above, for callers that need not tell the set-up steps apart.
[[nodiscard]] core::Result<Sealed> aes256GcmSeal(const Key& key, ByteView nonce, ByteView plaintext);
[[nodiscard]] core::Result<std::string> aes256GcmOpen(const Key& key, ByteView nonce, ByteView ciphertext,
                                                      ByteView tag);

}  // namespace crypto
