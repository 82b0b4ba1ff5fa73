#include "crypto/aes_ctr.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

#include "core/random.h"
#include "crypto/ossl_ptr.h"
#include "crypto/wipe.h"

namespace crypto {
namespace {

// EVP lengths are int; larger inputs go through in pieces.
constexpr std::size_t kMaxChunk = INT_MAX / 2;

// Key bytes drawn for a key and wiped once the key has copied them.
struct RandomKeyBytes {
  RandomKeyBytes() { core::randomBytes(bytes); }
  ~RandomKeyBytes() { wipe(std::span(bytes)); }
  RandomKeyBytes(const RandomKeyBytes&) = delete;
  RandomKeyBytes& operator=(const RandomKeyBytes&) = delete;
  std::array<std::uint8_t, kKeyBytes> bytes{};
};

// The counter block of block number `block`: the initial counter plus `block`, as the 128-bit
// big-endian number that counter mode increments.
std::array<std::uint8_t, kCtrBlockBytes> counterAt(const std::array<std::uint8_t, kCtrBlockBytes>& initial,
                                                   std::uint64_t block) {
  std::array<std::uint8_t, kCtrBlockBytes> out = initial;
  unsigned carry = 0;
  for (std::size_t i = kCtrBlockBytes; i-- > 0;) {
    const unsigned sum = out[i] + static_cast<unsigned>(block & 0xff) + carry;
    out[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    block >>= 8;
  }
  return out;
}

}  // namespace

Aes256Ctr::Aes256Ctr() : key_(RandomKeyBytes().bytes) { core::randomBytes(initialCounter_); }

core::Status Aes256Ctr::apply(std::uint64_t offset, std::span<char> bytes) const {
  if (bytes.empty()) return core::ok();
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::errorf("cipher context: {}", lastOpenSslError());
  const std::array<std::uint8_t, kCtrBlockBytes> counter = counterAt(initialCounter_, offset / kCtrBlockBytes);
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_ctr(), key_.bytes().data(), counter.data(), nullptr) != 1)
    return core::errorf("AES-256-CTR set-up: {}", lastOpenSslError());
  int n = 0;
  // Into the block where `offset` lies: the key stream's bytes before it are drawn and dropped.
  if (const std::size_t skip = offset % kCtrBlockBytes; skip > 0) {
    std::array<std::uint8_t, kCtrBlockBytes> discard{};
    if (EVP_EncryptUpdate(ctx.get(), discard.data(), &n, discard.data(), static_cast<int>(skip)) != 1)
      return core::errorf("AES-256-CTR: {}", lastOpenSslError());
  }
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  for (std::size_t left = bytes.size(); left > 0;) {
    const std::size_t chunk = std::min(left, kMaxChunk);
    if (EVP_EncryptUpdate(ctx.get(), p, &n, p, static_cast<int>(chunk)) != 1)
      return core::errorf("AES-256-CTR: {}", lastOpenSslError());
    p += chunk;
    left -= chunk;
  }
  return core::ok();
}

}  // namespace crypto
