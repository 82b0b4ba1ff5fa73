#include "crypto/sha256.h"

#include <openssl/evp.h>

#include "core/log.h"
#include "core/text.h"
#include "crypto/ossl_ptr.h"

namespace crypto {
namespace {

// The implementation, looked up once. Given EVP_sha256(), every EVP_Digest looks it up again in
// the library's locked tables, which costs more than hashing a short key and makes threads that
// hash at the same time wait for each other.
const EVP_MD* sha256Method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256Method(), nullptr) != 1 || n != out.size())
    core::fatal("ERR_CRYPTO: SHA-256: " + lastOpenSslError());
  return out;
}

std::string sha256Hex(std::string_view data) { return core::hexLower(sha256(data)); }

}  // namespace crypto
