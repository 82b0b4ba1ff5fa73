#include "crypto/pbkdf2.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "crypto/wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VWA_HAVE_SHANI 1
#endif

namespace crypto {
namespace {

using Words = std::array<std::uint32_t, 8>;   // a SHA-256 state or digest, H0..H7
using Block = std::array<std::uint32_t, 16>;  // one message block as big-endian words

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kDigestBytes = 32;

alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr Words kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The padding words of a block that holds a 32-byte digest after one 64-byte block of HMAC key:
// 0x80, zeros, and the message length 96 bytes = 768 bits.
constexpr std::uint32_t kDigestPadFirst = 0x80000000u;
constexpr std::uint32_t kDigestPadBits = (kBlockBytes + kDigestBytes) * 8;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t loadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void storeBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The SHA-256 compression function on a block of words.
void compressPortable(Words& state, const Block& block) {
  std::uint32_t w[64];
  std::copy(block.begin(), block.end(), w);
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  crypto::wipe(w, sizeof w);
}

// Continues a SHA-256 computation from `state`, which has absorbed `prefixBytes` (a multiple of
// 64) already, over `message`, and returns the digest words. Used for the one-off hashes: the
// long password, and U1 over salt and block counter.
Words finishHash(Words state, std::uint64_t prefixBytes, std::string_view message) {
  Block block{};
  std::array<std::uint8_t, kBlockBytes> buf{};
  const auto absorb = [&](const std::uint8_t* bytes) {
    for (std::size_t i = 0; i < 16; ++i) block[i] = loadBigEndian(bytes + 4 * i);
    compressPortable(state, block);
  };
  const std::uint64_t totalBits = (prefixBytes + message.size()) * 8;
  const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
  std::size_t left = message.size();
  for (; left >= kBlockBytes; left -= kBlockBytes, p += kBlockBytes) absorb(p);
  std::memcpy(buf.data(), p, left);
  buf[left] = 0x80;
  if (left + 1 > kBlockBytes - 8) {
    absorb(buf.data());
    buf.fill(0);
  }
  for (int i = 0; i < 8; ++i) buf[kBlockBytes - 1 - i] = static_cast<std::uint8_t>(totalBits >> (8 * i));
  absorb(buf.data());
  crypto::wipe(buf.data(), buf.size());
  crypto::wipe(block.data(), sizeof block);
  return state;
}

// The HMAC states after the key block: inner (key xor 0x36..) and outer (key xor 0x5c..).
struct HmacStates {
  Words inner;
  Words outer;
};

HmacStates hmacStates(std::string_view password) {
  std::array<std::uint8_t, kBlockBytes> key{};
  if (password.size() > kBlockBytes) {
    Words digest = finishHash(kInitialState, 0, password);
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
  Block block{};
  block[8] = kDigestPadFirst;
  block[15] = kDigestPadBits;
  std::copy(u1.begin(), u1.end(), block.begin());
  t = u1;
  for (std::int64_t j = 2; j <= iter; ++j) {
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

#define VWA_SHANI_TARGET __attribute__((target("sha,sse4.1")))

// One compression with the SHA extensions. The state is in the layout the instructions use
// (ABEF, CDGH); m0..m3 are the message words 0-3, 4-7, 8-11, 12-15 with word 0 in lane 0.
VWA_SHANI_TARGET inline __attribute__((always_inline)) void compressShaNi(__m128i& state0, __m128i& state1, __m128i m0,
                                                                          __m128i m1, __m128i m2, __m128i m3) {
  const __m128i* k = reinterpret_cast<const __m128i*>(kK);
  const __m128i abef = state0;
  const __m128i cdgh = state1;
  __m128i m[4] = {m0, m1, m2, m3};
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128(k + g));
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    if (g >= 3 && g <= 14) {
      const __m128i tmp = _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4);
      m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], tmp), m[g & 3]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
  }
  state0 = _mm_add_epi32(state0, abef);
  state1 = _mm_add_epi32(state1, cdgh);
}

// Words H0..H7 (lo: H0-H3, hi: H4-H7, first word in lane 0) to the ABEF/CDGH layout, and back.
VWA_SHANI_TARGET inline __attribute__((always_inline)) void toShaLayout(__m128i lo, __m128i hi, __m128i& state0,
                                                                        __m128i& state1) {
  const __m128i cdab = _mm_shuffle_epi32(lo, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hi, 0x1B);
  state0 = _mm_alignr_epi8(cdab, efgh, 8);
  state1 = _mm_blend_epi16(efgh, cdab, 0xF0);
}

VWA_SHANI_TARGET inline __attribute__((always_inline)) void fromShaLayout(__m128i state0, __m128i state1, __m128i& lo,
                                                                          __m128i& hi) {
  const __m128i feba = _mm_shuffle_epi32(state0, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(state1, 0xB1);
  lo = _mm_blend_epi16(feba, dchg, 0xF0);
  hi = _mm_alignr_epi8(dchg, feba, 8);
}

VWA_SHANI_TARGET void iterateShaNi(const HmacStates& s, const Words& u1, std::int64_t iter, Words& t) {
  __m128i in0, in1, out0, out1;
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.inner.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.inner.data() + 4)), in0, in1);
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.outer.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.outer.data() + 4)), out0, out1);
  const __m128i pad0 = _mm_set_epi32(0, 0, 0, static_cast<int>(kDigestPadFirst));
  const __m128i pad1 = _mm_set_epi32(static_cast<int>(kDigestPadBits), 0, 0, 0);
  __m128i ulo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1.data()));
  __m128i uhi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u1.data() + 4));
  __m128i tlo = ulo, thi = uhi;
  for (std::int64_t j = 2; j <= iter; ++j) {
    __m128i s0 = in0, s1 = in1;
    compressShaNi(s0, s1, ulo, uhi, pad0, pad1);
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

bool cpuHasShaNi() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

#endif  // VWA_HAVE_SHANI

bool shaNiAvailable() {
#ifdef VWA_HAVE_SHANI
  static const bool available = cpuHasShaNi();  // the processor does not change under us
  return available;
#else
  return false;
#endif
}

}  // namespace

bool sha256EngineAvailable(Sha256Engine engine) { return engine != Sha256Engine::kShaNi || shaNiAvailable(); }

void pbkdf2SHA256(Sha256Engine engine, std::string_view password, std::string_view salt, std::int64_t iter,
                  std::span<std::uint8_t> out) {
  if (engine == Sha256Engine::kBest) engine = shaNiAvailable() ? Sha256Engine::kShaNi : Sha256Engine::kPortable;
  iter = std::max<std::int64_t>(iter, 1);
  HmacStates states = hmacStates(password);
  // salt followed by the 4-byte big-endian block counter
  std::string saltBlock(salt);
  saltBlock.append(4, '\0');
  Words t{};
  std::array<std::uint8_t, kDigestBytes> bytes{};
  std::uint32_t counter = 1;
  for (std::size_t done = 0; done < out.size(); done += kDigestBytes, ++counter) {
    storeBigEndian(reinterpret_cast<std::uint8_t*>(saltBlock.data()) + salt.size(), counter);
    Words innerDigest = finishHash(states.inner, kBlockBytes, saltBlock);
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
  std::string out(static_cast<std::size_t>(std::max<std::int64_t>(keyLen, 0)), '\0');
  pbkdf2SHA256(password, salt, iter, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace crypto
