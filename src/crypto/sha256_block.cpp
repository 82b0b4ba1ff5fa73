/*
 * Runs SHA-256 at two levels: compression of single blocks, in portable code or with SHA
 * instructions, and hashing of whole messages on top of it. finishHash splits a message of any
 * length into blocks, pads the end and compresses with the chosen engine, while a short text can
 * take a one-block path. The processor is queried once and the answer kept. The functions built on
 * the instructions do not check for them, so their callers must.
 */
#include "crypto/sha256_block.h"

#include <algorithm>
#include <cstring>

#include "crypto/sha256.h"
#include "crypto/wipe.h"

#ifdef VWA_HAVE_SHANI
#include <cpuid.h>
#endif

namespace crypto {
namespace internal {
namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the callers here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef VWA_HAVE_SHANI
// SSSE3 is tested as well because the byte shuffles and alignments around the rounds need it. A
// CPUID leaf the processor lacks counts as no support.
bool cpuHasShaNi() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}
#endif

}  // namespace

void compressPortable(Words& state, const Block& block) {
  std::uint32_t w[64];
  std::copy(block.begin(), block.end(), w);
  // Each new word is built from those 2, 7, 15 and 16 places back, so the schedule must be filled
  // in ascending order.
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
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the incoming state, not stored over it; this chains one block
  // to the next.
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

bool shaNiAvailable() {
#ifdef VWA_HAVE_SHANI
  static const bool available = cpuHasShaNi();  // the processor does not change under us
  return available;
#else
  return false;
#endif
}

#ifdef VWA_HAVE_SHANI
VWA_SHANI_TARGET void compressShaNiWords(Words& state, const Block& block) {
  __m128i s0, s1, lo, hi;
  // Unaligned loads, since these arrays promise only the alignment of a 32-bit integer.
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4)), s0, s1);
  compressShaNi(s0, s1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data())),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + 4)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + 8)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + 12)));
  fromShaLayout(s0, s1, lo, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), hi);
}

VWA_SHANI_TARGET void digestOneBlockShaNi(std::string_view data, std::uint8_t* out) {
  alignas(16) std::uint8_t block[kBlockBytes] = {};
  if (!data.empty()) std::memcpy(block, data.data(), data.size());
  // At the limit of 55 bytes the marker takes byte 55, just before the length field in bytes 56 to
  // 63.
  block[data.size()] = 0x80;
  const std::uint64_t bits = std::uint64_t{data.size()} * 8;
  // Two bytes are enough: 55 bytes are 440 bits, stored as 0x01 0xb8. The upper six length bytes
  // stay zero.
  block[kBlockBytes - 2] = static_cast<std::uint8_t>(bits >> 8);
  block[kBlockBytes - 1] = static_cast<std::uint8_t>(bits);
  // Reverses the bytes of each 32-bit lane: big-endian words in, and out again.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The aligned loads below rely on the alignas(16) of block.
  const __m128i* words = reinterpret_cast<const __m128i*>(block);
  __m128i s0, s1, lo, hi;
  toShaLayout(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kInitialState.data())),
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInitialState.data() + 4)), s0, s1);
  compressShaNi(s0, s1, _mm_shuffle_epi8(_mm_load_si128(words), swap),
                _mm_shuffle_epi8(_mm_load_si128(words + 1), swap), _mm_shuffle_epi8(_mm_load_si128(words + 2), swap),
                _mm_shuffle_epi8(_mm_load_si128(words + 3), swap));
  fromShaLayout(s0, s1, lo, hi);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lo, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hi, swap));
  crypto::wipe(block, sizeof block);  // it held the text, which may be a key
}
#endif

Words finishHash(Sha256Engine engine, Words state, std::uint64_t prefixBytes, std::string_view message) {
#ifdef VWA_HAVE_SHANI
  if (engine == Sha256Engine::kBest) engine = shaNiAvailable() ? Sha256Engine::kShaNi : Sha256Engine::kPortable;
  const bool shaNi = engine == Sha256Engine::kShaNi;
#else
  (void)engine;
  constexpr bool shaNi = false;
#endif
  Block block{};
  std::array<std::uint8_t, kBlockBytes> buf{};
  // Updates state in place from 64 bytes; full message blocks and padded ones both pass through
  // here.
  const auto absorb = [&](const std::uint8_t* bytes) {
    for (std::size_t i = 0; i < 16; ++i) block[i] = loadBigEndian(bytes + 4 * i);
#ifdef VWA_HAVE_SHANI
    if (shaNi) {
      compressShaNiWords(state, block);
      return;
    }
#endif
    compressPortable(state, block);
  };
  // The prefix counts too: a 20-byte message after a 64-byte key block gives 84 * 8 = 672 bits.
  const std::uint64_t totalBits = (prefixBytes + message.size()) * 8;
  const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
  std::size_t left = message.size();
  for (; left >= kBlockBytes; left -= kBlockBytes, p += kBlockBytes) absorb(p);
  std::memcpy(buf.data(), p, left);
  buf[left] = 0x80;
  // The marker and the 8-byte length fit only if at most 55 bytes are left. With 56, the test is
  // 57 > 56, so this block goes out without a length and a second, zeroed one carries it.
  if (left + 1 > kBlockBytes - 8) {
    absorb(buf.data());
    buf.fill(0);
  }
  // Written from the last byte backwards, lowest byte first, which makes the length big-endian.
  for (int i = 0; i < 8; ++i) buf[kBlockBytes - 1 - i] = static_cast<std::uint8_t>(totalBits >> (8 * i));
  absorb(buf.data());
  crypto::wipe(buf.data(), buf.size());
  crypto::wipe(block.data(), sizeof block);
  return state;
}

}  // namespace internal

// kBest passes on any processor because finishHash replaces it with an engine that is present.
bool sha256EngineAvailable(Sha256Engine engine) { return engine != Sha256Engine::kShaNi || internal::shaNiAvailable(); }

}  // namespace crypto
