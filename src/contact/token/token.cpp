/*
 * Seals and opens tokens under a key that is derived on demand. Opening splits and decodes the
 * token before it asks for the key, so a malformed token never costs a derivation; sealing needs
 * the key at once. Both reach it through derivedKey, and each call sets up its own cipher object,
 * so concurrent calls share nothing but the LazyKey's state.
 */
#include "contact/token/token.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "contact/token/token_format.h"
#include "contact/token/token_messages.h"
#include "core/base64.h"
#include "core/random.h"
#include "core/text.h"
#include "core/try.h"
#include "crypto/aes_gcm.h"
#include "crypto/key.h"
#include "crypto/pbkdf2.h"
#include "crypto/wipe.h"

namespace contact::token {

// `key` is empty until `once` has run and is not changed afterwards. Held through a pointer, the
// state can be filled in even through a const LazyKey.
struct LazyKey::State {
  std::string password;
  std::once_flag once;
  std::optional<crypto::Key> key;
};

namespace {

// The parts of a token that passed the checks which cost nothing.
struct TokenParts {
  // Raw bytes, already decoded from Base64.
  std::string nonce;
  std::string tag;
  std::string ciphertext;
};

core::Result<TokenParts> splitToken(std::string_view token) {
  const std::vector<std::string_view> parts = core::splitAll(token, kTokenSeparator);
  if (parts.size() != kTokenParts) return core::fail(std::string(kErrTokenParts));
  TokenParts p;
  ASSIGN_OR_RETURN(p.nonce, core::base64Decode(parts[0]), kWrapIvBase64);
  ASSIGN_OR_RETURN(p.tag, core::base64Decode(parts[1]), kWrapTagBase64);
  ASSIGN_OR_RETURN(p.ciphertext, core::base64Decode(parts[2]), kWrapCtBase64);
  // The ciphertext has no length check: in GCM it is as long as the plain text, so an empty one is
  // valid.
  if (p.nonce.size() != crypto::kNonceBytes || p.tag.size() != crypto::kTagBytes)
    return core::errorfv(kErrIvTagLength, p.nonce.size(), p.tag.size());
  return p;
}

// The key of `s`, derived on the first call of all that share it.
const crypto::Key& derivedKey(LazyKey::State& s) {
  // Concurrent first callers wait here until the derivation is done; later calls pass straight
  // through and read the key without a lock. If the derivation throws, the flag stays unset and
  // the next call tries again.
  std::call_once(s.once, [&s] {
    std::array<std::uint8_t, crypto::kKeyBytes> bytes{};
    crypto::pbkdf2SHA256(s.password, kSalt, kIterations, bytes);
    s.key.emplace(bytes);
    // Clears the stack copy, which would otherwise outlive the call in memory.
    crypto::wipe(bytes.data(), bytes.size());
  });
  return *s.key;
}

core::Result<std::string> sealWith(const crypto::Key& key, std::string_view plain) {
  ASSIGN_OR_RETURN(crypto::Aes256Gcm gcm, crypto::Aes256Gcm::create(key, crypto::Aes256Gcm::Direction::kSeal),
                   kWrapAes);
  RETURN_IF_ERROR(gcm.setUpGcm(), kWrapGcm);
  // Drawn anew for each seal: repeating a nonce under the same key breaks both the secrecy and the
  // authentication of GCM.
  std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  core::randomBytes(nonce);  // a failing source ends the process: no error to wrap
  ASSIGN_OR_RETURN(const crypto::Sealed sealed, gcm.seal(nonce, core::asBytes(plain)), kWrapGcm);
  std::string token;
  // Reserves the exact final length: 5 plain bytes give 16 + 1 + 24 + 1 + 8 = 50 characters.
  token.reserve(tokenLength(plain.size()));
  token += core::base64Encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  token += kTokenSeparator;
  token += core::base64Encode(std::string_view(reinterpret_cast<const char*>(sealed.tag.data()), sealed.tag.size()));
  token += kTokenSeparator;
  token += core::base64Encode(sealed.ciphertext);
  return token;
}

core::Result<std::string> openParts(const crypto::Key& key, const TokenParts& p) {
  ASSIGN_OR_RETURN(crypto::Aes256Gcm gcm, crypto::Aes256Gcm::create(key, crypto::Aes256Gcm::Direction::kOpen),
                   kWrapAes);
  RETURN_IF_ERROR(gcm.setUpGcm(), kWrapGcm);
  // An authentication failure comes back as kErrAuthFailed itself, without a prefix.
  return gcm.open(core::asBytes(p.nonce), core::asBytes(p.ciphertext), core::asBytes(p.tag));
}

}  // namespace

LazyKey::LazyKey(std::string_view password) : state_(std::make_unique<State>()) { state_->password.assign(password); }

// The body runs before `state_` is released, while the password's bytes are still there to wipe.
LazyKey::~LazyKey() { crypto::wipe(state_->password); }

// The view points into the state and must not outlive this object.
std::string_view LazyKey::password() const { return state_->password; }

core::Result<std::string> gcmEncrypt(const LazyKey& key, std::string_view plain) {
  return sealWith(derivedKey(*key.state_), plain);
}

core::Result<std::string> gcmDecrypt(const LazyKey& key, std::string_view token) {
  ASSIGN_OR_RETURN(const TokenParts parts, splitToken(token));
  return openParts(derivedKey(*key.state_), parts);
}

}  // namespace contact::token
