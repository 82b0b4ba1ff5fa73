/*
 * Pops error codes oldest first until the queue returns 0, so no stale entry is reported with a
 * later failure.
 */
#include "crypto/ossl_ptr.h"

#include <openssl/err.h>

namespace crypto {

std::string lastOpenSslError() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

}  // namespace crypto
