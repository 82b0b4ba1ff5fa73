// The SHA-256 compression function of the key derivation: a portable version, and one with the
// processor's SHA extensions where it has them. Internal to the crypto module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VWA_HAVE_SHANI 1
#endif

namespace crypto::internal {

using Words = std::array<std::uint32_t, 8>;   // a SHA-256 state or digest, H0..H7
using Block = std::array<std::uint32_t, 16>;  // one message block as big-endian words

inline constexpr std::size_t kBlockBytes = 64;
inline constexpr std::size_t kDigestBytes = 32;

alignas(16) inline constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline constexpr Words kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline std::uint32_t loadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void storeBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The compression function on a block of words, in portable code.
void compressPortable(Words& state, const Block& block);

// Continues a SHA-256 computation from `state`, which has absorbed `prefixBytes` (a multiple of
// 64) already, over `message`, with the portable compression, and returns the digest words: the
// one-off hashes of the key derivation, which cost little beside its iterations.
Words finishHash(Words state, std::uint64_t prefixBytes, std::string_view message);

// Whether this processor has the SHA extensions and SSE4.1 that compressShaNi needs.
bool shaNiAvailable();

#ifdef VWA_HAVE_SHANI

#define VWA_SHANI_TARGET __attribute__((target("sha,sse4.1")))

// One compression with the SHA extensions. The state is in the layout the instructions use
// (ABEF, CDGH); m0..m3 are the message words 0-3, 4-7, 8-11, 12-15 with word 0 in lane 0.
// Inline, so that a caller's loop keeps everything in registers.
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

#endif  // VWA_HAVE_SHANI

}  // namespace crypto::internal
