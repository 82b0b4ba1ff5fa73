/*
 * Fills a buffer from OpenSSL's generator and builds hex keys on top of it.
 */
#include "core/random.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/log.h"
#include "core/text.h"

namespace core {

void randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in several calls.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256] = "the random source failed";
      if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
      fatal(std::string("ERR_RAND: ") + reason);
    }
    out = out.subspan(n);
  }
}

std::string genKey(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  randomBytes(bytes);
  std::string key = hexLower(bytes);
  // Two digits per byte: n = 5 draws 5 bytes, writes 10 digits and keeps 5.
  key.resize(n);
  return key;
}

}  // namespace core
