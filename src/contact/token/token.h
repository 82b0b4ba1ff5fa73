// The password-sealed token: AES-256-GCM under a key derived from a shared password with
// PBKDF2-HMAC-SHA-256 (fixed salt, 100000 iterations), written as
// base64(nonce) ":" base64(tag) ":" base64(ciphertext).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace contact::token {

// The key of one password, derived at most once (on first use) and wiped, with the password,
// when the object is destroyed. It is the only way a key reaches a seal or an open: the opens of
// one request share one derivation through the key the request holds, and the sends of a process
// share the derivation of its configured password; thread-safe.
class LazyKey {
 public:
  explicit LazyKey(std::string_view password);
  ~LazyKey();
  LazyKey(const LazyKey&) = delete;
  LazyKey& operator=(const LazyKey&) = delete;

  std::string_view password() const;

  struct State;  // the derived key and its once-flag

 private:
  friend core::Result<std::string> gcmDecrypt(const LazyKey& key, std::string_view token);
  friend core::Result<std::string> gcmEncrypt(const LazyKey& key, std::string_view plain);
  std::unique_ptr<State> state_;
};

// Seals `plain` under `key` (derived at most once across all calls sharing it) and a fresh random
// nonce.
[[nodiscard]] core::Result<std::string> gcmEncrypt(const LazyKey& key, std::string_view plain);

// Opens a token, testing in order: three parts ("token 段数不是 3"); each part's Base64
// ("iv base64: %w", "tag base64: %w", "ct base64: %w"); nonce 12 and tag 16 bytes
// ("iv/tag 长度不符（%d/%d）"); only then derives `key` (at most once across all calls sharing
// it); authentication ("cipher: message authentication failed").
[[nodiscard]] core::Result<std::string> gcmDecrypt(const LazyKey& key, std::string_view token);

}  // namespace contact::token
