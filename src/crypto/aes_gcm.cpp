/*
 * Seals and opens messages through OpenSSL's EVP cipher interface, with one context per object.
 * create binds the key and direction, setUpGcm fixes the nonce length, and seal or open then loads
 * a nonce, streams the data through and finishes with the tag. The one-shot functions at the end
 * run these three steps on a fresh context.
 */
#include "crypto/aes_gcm.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/try.h"

namespace crypto {
namespace {

// EVP lengths are int; larger inputs go through in pieces.
constexpr std::size_t kMaxChunk = INT_MAX / 2;

}  // namespace

core::Result<Aes256Gcm> Aes256Gcm::create(const Key& key, Direction direction) {
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::errorf("cipher context: {}", lastOpenSslError());
  const int enc = direction == Direction::kSeal ? 1 : 0;
  // No nonce is given yet: the context keeps the expanded key, and seal or open supplies the nonce
  // later.
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes().data(), nullptr, enc, nullptr) != 1)
    return core::errorf("AES-256 key set-up: {}", lastOpenSslError());
  return Aes256Gcm(std::move(ctx), direction);
}

core::Status Aes256Gcm::setUpGcm() {
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1)
    return core::errorf("GCM nonce size {}: {}", kNonceBytes, lastOpenSslError());
  return core::ok();
}

core::Result<Sealed> Aes256Gcm::seal(ByteView nonce, ByteView plaintext) {
  if (direction_ != Direction::kSeal) return core::fail("cipher set up for opening, not sealing");
  if (nonce.size() != kNonceBytes) return core::errorf("nonce is {} bytes, want {}", nonce.size(), kNonceBytes);
  // Null cipher and key keep those set by create; loading the nonce starts a new message.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) != 1)
    return core::errorf("GCM nonce: {}", lastOpenSslError());
  Sealed out;
  out.ciphertext.resize(plaintext.size());
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  while (!plaintext.empty()) {
    // With kMaxChunk = 1073741823, 3 GiB of plaintext takes three full pieces and a last one of 3
    // bytes; empty plaintext takes none and still gets a tag.
    const std::size_t n = std::min(plaintext.size(), kMaxChunk);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_.get(), dst, &written, plaintext.data(), static_cast<int>(n)) != 1)
      return core::errorf("GCM encrypt: {}", lastOpenSslError());
    dst += written;
    plaintext = plaintext.subspan(n);
  }
  int tail = 0;
  // The tag can be read only after the final call has ended the message, so the order of these two
  // calls matters.
  if (EVP_EncryptFinal_ex(ctx_.get(), dst, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.tag.data()) != 1)
    return core::errorf("GCM tag: {}", lastOpenSslError());
  return out;
}

core::Result<std::string> Aes256Gcm::open(ByteView nonce, ByteView ciphertext, ByteView tag) {
  if (direction_ != Direction::kOpen) return core::fail("cipher set up for sealing, not opening");
  if (nonce.size() != kNonceBytes) return core::errorf("nonce is {} bytes, want {}", nonce.size(), kNonceBytes);
  if (tag.size() != kTagBytes) return core::errorf("tag is {} bytes, want {}", tag.size(), kTagBytes);
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) != 1)
    return core::errorf("GCM nonce: {}", lastOpenSslError());
  std::string plain(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  while (!ciphertext.empty()) {
    const std::size_t n = std::min(ciphertext.size(), kMaxChunk);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_.get(), dst, &written, ciphertext.data(), static_cast<int>(n)) != 1) {
      // The buffer may already hold decrypted bytes that no tag has confirmed, so it is wiped
      // before it is freed.
      OPENSSL_cleanse(plain.data(), plain.size());
      return core::errorf("GCM decrypt: {}", lastOpenSslError());
    }
    dst += written;
    ciphertext = ciphertext.subspan(n);
  }
  // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
  std::array<std::uint8_t, kTagBytes> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int tail = 0;
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), expected.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx_.get(), dst, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    // Empties OpenSSL's error queue, so that a later error report does not pick up entries left by
    // this failure.
    ERR_clear_error();
    return core::fail(std::string(kErrAuthFailed));
  }
  return plain;
}

core::Result<Sealed> aes256GcmSeal(const Key& key, ByteView nonce, ByteView plaintext) {
  ASSIGN_OR_RETURN(Aes256Gcm gcm, Aes256Gcm::create(key, Aes256Gcm::Direction::kSeal));
  RETURN_IF_ERROR(gcm.setUpGcm());
  return gcm.seal(nonce, plaintext);
}

core::Result<std::string> aes256GcmOpen(const Key& key, ByteView nonce, ByteView ciphertext, ByteView tag) {
  ASSIGN_OR_RETURN(Aes256Gcm gcm, Aes256Gcm::create(key, Aes256Gcm::Direction::kOpen));
  RETURN_IF_ERROR(gcm.setUpGcm());
  return gcm.open(nonce, ciphertext, tag);
}

}  // namespace crypto
