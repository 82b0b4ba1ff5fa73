#include "crypto/sha256.h"

// The low-level SHA-256 functions are marked deprecated in favour of EVP. They are used here on
// purpose: the EVP one-shot allocates and frees a digest context on every call, and the key
// check hashes the presented key on every request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/text.h"
#include "crypto/wipe.h"

namespace crypto {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  ::SHA256_CTX context;
  ::SHA256_Init(&context);
  ::SHA256_Update(&context, data.data(), data.size());
  ::SHA256_Final(out.data(), &context);
  wipe(&context, sizeof context);  // it held the text, which may be a key
  return out;
}

std::string sha256Hex(std::string_view data) { return core::hexLower(sha256(data)); }

}  // namespace crypto
