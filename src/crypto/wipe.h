// Wiping of secrets in memory, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <openssl/crypto.h>

namespace crypto {

inline void wipe(void* p, std::size_t n) noexcept { OPENSSL_cleanse(p, n); }

template <class T, std::size_t N>
void wipe(std::span<T, N> s) noexcept {
  OPENSSL_cleanse(s.data(), s.size_bytes());
}

// Wipes the characters of `s` (its length is kept).
inline void wipe(std::string& s) noexcept { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace crypto
