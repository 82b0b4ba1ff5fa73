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

// Texts up to this length fit one block with their padding (a 0x80 byte and the 8-byte length).
constexpr std::size_t kOneBlockBytes = internal::kBlockBytes - 9;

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
  // is computed here, without the library's context set-up, finalisation and clean-up around it,
  // which cost several times the compression. Without them, and for long texts, the library's
  // block functions are the faster ones.
  if (data.size() <= kOneBlockBytes && internal::shaNiAvailable()) return sha256(Sha256Engine::kShaNi, data);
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
