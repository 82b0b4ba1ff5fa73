/*
 * Unequal lengths return early; equal ones go through a comparison that reads every byte.
 */
#include "crypto/compare.h"

#include <openssl/crypto.h>

namespace crypto {

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
