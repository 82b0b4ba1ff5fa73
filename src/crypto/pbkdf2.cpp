/*
 * Derives key bytes from a password and a salt, one 32-byte output block at a time. The password
 * is turned once into two SHA-256 states, and each later HMAC starts from copies of them instead
 * of hashing the password again. The overload that takes an engine does the work: it computes the
 * first HMAC of a block over salt and counter with the portable code, then hands the remaining
 * iterations to one of two loops that give the same result. The other overloads pick the engine
 * and allocate the output.
 */
#include "crypto/pbkdf2.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/sha256_block.h"
#include "crypto/wipe.h"

namespace crypto {
namespace {

using internal::Block;
using internal::compressPortable;
using internal::kBlockBytes;
using internal::kDigestBytes;
using internal::kInitialState;
using internal::loadBigEndian;
using internal::storeBigEndian;
using internal::Words;

// The padding words of a block that holds a 32-byte digest after one 64-byte block of HMAC key:
// 0x80, zeros, and the message length 96 bytes = 768 bits.
constexpr std::uint32_t kDigestPadFirst = 0x80000000u;
constexpr std::uint32_t kDigestPadBits = (kBlockBytes + kDigestBytes) * 8;

// The HMAC states after the key block: inner (key xor 0x36..) and outer (key xor 0x5c..).
struct HmacStates {
  Words inner;
  Words outer;
};

// HMAC wants a key of exactly one block. A password of up to 64 bytes is padded with the zeros
// already in the array; a longer one is first replaced by its digest, so 65 bytes become 32 digest
// bytes and 32 zeros.
HmacStates hmacStates(std::string_view password) {
  std::array<std::uint8_t, kBlockBytes> key{};
  if (password.size() > kBlockBytes) {
    Words digest = internal::finishHash(kInitialState, 0, password);
    for (std::size_t i = 0; i < 8; ++i) storeBigEndian(key.data() + 4 * i, digest[i]);
    crypto::wipe(digest.data(), sizeof digest);
  } else {
    std::memcpy(key.data(), password.data(), password.size());
  }
  HmacStates s{kInitialState, kInitialState};
  Block inner{}, outer{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint32_t k = loadBigEndian(key.data() + 4 * i);
    inner[i] = k ^ 0x36363636u;
    outer[i] = k ^ 0x5c5c5c5cu;
  }
  compressPortable(s.inner, inner);
  compressPortable(s.outer, outer);
  crypto::wipe(key.data(), key.size());
  crypto::wipe(inner.data(), sizeof inner);
  crypto::wipe(outer.data(), sizeof outer);
  return s;
}

// Runs iterations 2..iter of one output block: u holds U1 on entry, t receives T.
void iteratePortable(const HmacStates& s, const Words& u1, std::int64_t iter, Words& t) {
  // One block serves both compressions, because each message is a 32-byte digest behind a 64-byte
  // key block. Only words 0 to 7 change in the loop; the padding in words 8 to 15 stays.
  Block block{};
  block[8] = kDigestPadFirst;
  block[15] = kDigestPadBits;
  std::copy(u1.begin(), u1.end(), block.begin());
  t = u1;
  for (std::int64_t j = 2; j <= iter; ++j) {
    // The compression updates its state in place, so each round works on a copy and leaves the
    // keyed states intact for the next one.
    Words inner = s.inner;
    compressPortable(inner, block);
    std::copy(inner.begin(), inner.end(), block.begin());
    Words outer = s.outer;
    compressPortable(outer, block);
    std::copy(outer.begin(), outer.end(), block.begin());
    for (std::size_t i = 0; i < 8; ++i) t[i] ^= outer[i];
  }
  crypto::wipe(block.data(), sizeof block);
}

#ifdef VWA_HAVE_SHANI

using internal::compressShaNi;
using internal::fromShaLayout;
using internal::toShaLayout;

// The same recurrence as the portable loop, for processors with the SHA extensions only. The keyed
// states are converted to the instructions' layout once, before the loop.
VWA_SHANI_TARGET void iterateShaNi(const HmacStates& s, const Words& u1, std::int64_t iter, Words& t) {
  __m128i in0, in1, out0, out1;
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.inner.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.inner.data() + 4)), in0, in1);
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.outer.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.outer.data() + 4)), out0, out1);
  // The intrinsic takes the highest lane first: the 0x80 word lands in lane 0, which is word 8 of
  // the block, and the bit length in lane 3, which is word 15.
  const __m128i pad0 = _mm_set_epi32(0, 0, 0, static_cast<int>(kDigestPadFirst));
  const __m128i pad1 = _mm_set_epi32(static_cast<int>(kDigestPadBits), 0, 0, 0);
  __m128i ulo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1.data()));
  __m128i uhi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1.data() + 4));
  __m128i tlo = ulo, thi = uhi;
  for (std::int64_t j = 2; j <= iter; ++j) {
    __m128i s0 = in0, s1 = in1;
    compressShaNi(s0, s1, ulo, uhi, pad0, pad1);
    // Back to plain word order, since this digest forms message words 0 to 7 of the next
    // compression.
    fromShaLayout(s0, s1, ulo, uhi);
    s0 = out0;
    s1 = out1;
    compressShaNi(s0, s1, ulo, uhi, pad0, pad1);
    fromShaLayout(s0, s1, ulo, uhi);
    tlo = _mm_xor_si128(tlo, ulo);
    thi = _mm_xor_si128(thi, uhi);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t.data()), tlo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t.data() + 4), thi);
}

#endif  // VWA_HAVE_SHANI

}  // namespace

bool sha256EngineAvailable(Sha256Engine engine) { return engine != Sha256Engine::kShaNi || internal::shaNiAvailable(); }

void pbkdf2SHA256(Sha256Engine engine, std::string_view password, std::string_view salt, std::int64_t iter,
                  std::span<std::uint8_t> out) {
  if (engine == Sha256Engine::kBest)
    engine = internal::shaNiAvailable() ? Sha256Engine::kShaNi : Sha256Engine::kPortable;
  iter = std::max<std::int64_t>(iter, 1);
  HmacStates states = hmacStates(password);
  // salt followed by the 4-byte big-endian block counter
  std::string saltBlock(salt);
  saltBlock.append(4, '\0');
  Words t{};
  std::array<std::uint8_t, kDigestBytes> bytes{};
  std::uint32_t counter = 1;
  // For 40 output bytes the loop runs twice, with counters 1 and 2, and the second pass copies
  // only 8 of its 32 bytes. An empty output skips the loop.
  for (std::size_t done = 0; done < out.size(); done += kDigestBytes, ++counter) {
    storeBigEndian(reinterpret_cast<std::uint8_t*>(saltBlock.data()) + salt.size(), counter);
    // The inner state has already absorbed the 64-byte key block, which the length in the padding
    // must include.
    Words innerDigest = internal::finishHash(states.inner, kBlockBytes, saltBlock);
    Block block{};
    std::copy(innerDigest.begin(), innerDigest.end(), block.begin());
    block[8] = kDigestPadFirst;
    block[15] = kDigestPadBits;
    Words u1 = states.outer;
    compressPortable(u1, block);
#ifdef VWA_HAVE_SHANI
    if (engine == Sha256Engine::kShaNi) iterateShaNi(states, u1, iter, t);
    else iteratePortable(states, u1, iter, t);
#else
    iteratePortable(states, u1, iter, t);
#endif
    for (std::size_t i = 0; i < 8; ++i) storeBigEndian(bytes.data() + 4 * i, t[i]);
    const std::size_t n = std::min(kDigestBytes, out.size() - done);
    std::memcpy(out.data() + done, bytes.data(), n);
    crypto::wipe(innerDigest.data(), sizeof innerDigest);
    crypto::wipe(block.data(), sizeof block);
    crypto::wipe(u1.data(), sizeof u1);
  }
  crypto::wipe(t.data(), sizeof t);
  crypto::wipe(bytes.data(), bytes.size());
  crypto::wipe(&states, sizeof states);
}

void pbkdf2SHA256(std::string_view password, std::string_view salt, std::int64_t iter, std::span<std::uint8_t> out) {
  pbkdf2SHA256(Sha256Engine::kBest, password, salt, iter, out);
}

std::string pbkdf2SHA256(std::string_view password, std::string_view salt, std::int64_t iter, std::int64_t keyLen) {
  // Clamped before the cast, as a negative length would turn into a huge unsigned size.
  std::string out(static_cast<std::size_t>(std::max<std::int64_t>(keyLen, 0)), '\0');
  pbkdf2SHA256(password, salt, iter, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace crypto
