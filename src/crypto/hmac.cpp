/*
 * Makes one OpenSSL call that writes the MAC into the returned array, and treats a null result or
 * an unexpected length as fatal.
 */
#include "crypto/hmac.h"

#include <openssl/hmac.h>

#include "core/log.h"
#include "crypto/ossl_ptr.h"

namespace crypto {

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int n = 0;
  // A zero-length key still needs a valid pointer.
  static constexpr unsigned char kNoKey = 0;
  // Only the pointer is replaced; the length passed stays 0.
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), out.data(), &n) == nullptr ||
      n != out.size())
    core::fatal("ERR_CRYPTO: HMAC-SHA-256: " + lastOpenSslError());
  return out;
}

}  // namespace crypto
