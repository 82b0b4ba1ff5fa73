// Owners for OpenSSL handles: one deleter per C type, so a handle is freed on every path out of a
// function, and a one-line text of OpenSSL's error queue for error messages.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace crypto {

template <class T>
struct OsslDeleter;  // only the specialisations below exist

#define CRYPTO_OSSL_DELETER(Type, freeFn)                  \
  template <>                                              \
  struct OsslDeleter<Type> {                               \
    void operator()(Type* p) const noexcept { freeFn(p); } \
  }
CRYPTO_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
#undef CRYPTO_OSSL_DELETER

template <class T>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T>>;

// Drains this thread's OpenSSL error queue into one line ("unknown OpenSSL error" when empty).
std::string lastOpenSslError();

}  // namespace crypto
