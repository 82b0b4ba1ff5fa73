#include "crypto/sha256.h"

#include <openssl/evp.h>

#include "core/log.h"
#include "core/text.h"
#include "crypto/ossl_ptr.h"

namespace crypto {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    core::fatal("ERR_CRYPTO: SHA-256: " + lastOpenSslError());
  return out;
}

std::string sha256Hex(std::string_view data) { return core::hexLower(sha256(data)); }

}  // namespace crypto
