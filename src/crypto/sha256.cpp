#include "crypto/sha256.h"

// The low-level SHA-256 functions are marked deprecated in favour of EVP. They are used here on
// purpose for long texts: the EVP one-shot allocates and frees a digest context on every call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/text.h"
#include "crypto/sha256_block.h"
#include "crypto/wipe.h"

namespace crypto {
namespace {

Sha256Digest digestBytes(internal::Words words) {
  Sha256Digest out{};
  for (std::size_t i = 0; i < words.size(); ++i) internal::storeBigEndian(out.data() + 4 * i, words[i]);
  wipe(words.data(), sizeof words);
  return out;
}

}  // namespace

Sha256Digest sha256(Sha256Engine engine, std::string_view data) {
  return digestBytes(internal::finishHash(engine, internal::kInitialState, 0, data));
}

Sha256Digest sha256(std::string_view data) {
  // A short text (an API key on every request) is one compression: with the SHA extensions it
  // is computed here in registers, without the library's context set-up and finalisation around
  // it (crypto_bench: 57 ns against 61 ns for a 33-byte key, and 326 ns through EVP). Without
  // the extensions, and for long texts, the library's block functions are the faster ones (this
  // module's portable compression takes 290 ns).
  Sha256Digest out{};
#ifdef VWA_HAVE_SHANI
  if (data.size() <= internal::kOneBlockTextBytes && internal::shaNiAvailable()) {
    internal::digestOneBlockShaNi(data, out.data());
    return out;
  }
#endif
  ::SHA256_CTX context;
  ::SHA256_Init(&context);
  ::SHA256_Update(&context, data.data(), data.size());
  ::SHA256_Final(out.data(), &context);
  wipe(&context, sizeof context);  // it held the text, which may be a key
  return out;
}

std::string sha256Hex(std::string_view data) { return core::hexLower(sha256(data)); }

}  // namespace crypto
