/*
 * Computes SHA-256 in portable code and detects whether the processor can run the accelerated
 * version. finishHash cuts a message into 64-byte blocks, pads the last and feeds them to
 * compressPortable, which updates the state in place. It takes the state by value, so a caller can
 * continue many messages from one stored prefix state.
 */
#include "crypto/sha256_block.h"

#include <algorithm>
#include <cstring>

#include "crypto/wipe.h"

#ifdef VWA_HAVE_SHANI
#include <cpuid.h>
#endif

namespace crypto {
namespace internal {
namespace {

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#ifdef VWA_HAVE_SHANI
bool cpuHasShaNi() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // SSSE3 is needed for the byte-align instruction the accelerated code uses.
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
  // The rounds work on copies a to h because the state as it was on entry is added back here.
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
  // The 0x80 byte and the 8-byte length must fit behind the remaining bytes. With 55 left they
  // fill the block exactly; with 56 the length needs a further block, which must be zeroed first
  // to drop the old message bytes.
  if (left + 1 > kBlockBytes - 8) {
    absorb(buf.data());
    buf.fill(0);
  }
  // Writes the length big-endian: the lowest byte goes to index 63, the highest to 56.
  for (int i = 0; i < 8; ++i) buf[kBlockBytes - 1 - i] = static_cast<std::uint8_t>(totalBits >> (8 * i));
  absorb(buf.data());
  crypto::wipe(buf.data(), buf.size());
  crypto::wipe(block.data(), sizeof block);
  return state;
}

}  // namespace internal

}  // namespace crypto
