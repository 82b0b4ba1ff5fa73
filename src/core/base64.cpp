#include "core/base64.h"

#include <array>
#include <cstdint>

#include "core/text.h"

namespace core {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr std::uint8_t kSkip = 0xFD;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

// Two output characters for each 12-bit group, so that three input bytes take two lookups.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = makePairTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  const std::size_t size = 4 * ((bytes.size() + 2) / 3);
  // Written in place without zero-filling first: for envelopes of megabytes the fill alone
  // costs as much as the encoding.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      const std::array<char, 2>& hi = kPairs[v >> 12];
      const std::array<char, 2>& lo = kPairs[v & 0xFFF];
      o[0] = hi[0];
      o[1] = hi[1];
      o[2] = lo[0];
      o[3] = lo[1];
      o += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
      *o++ = kAlphabet[(v >> 18) & 63];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      *o++ = '=';
    }
    return size;  // not the callback's argument: libstdc++ 12 may pass the new capacity
  });
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::uint32_t quantum = 0;  // the 6-bit groups of the current four characters
  std::size_t filled = 0;     // characters of the current quantum seen, padding included
  std::size_t pads = 0;       // "=" in the current quantum
  bool finished = false;      // a padded quantum was completed: nothing may follow
  std::size_t pos = 0;
  while (pos < size) {
    // Fast path: four characters of the alphabet at a quantum boundary.
    if (filled == 0 && !finished && pos + 4 <= size) {
      const std::uint32_t a = kDecode[in[pos]], b = kDecode[in[pos + 1]], c = kDecode[in[pos + 2]],
                          d = kDecode[in[pos + 3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
        pos += 4;
        continue;
      }
    }
    const std::uint8_t d = kDecode[in[pos]];
    if (d == kSkip) {
      ++pos;
      continue;
    }
    if (d == kInvalid) return errorf("invalid Base64 character {} at offset {}", quote(text.substr(pos, 1)), pos);
    if (finished) return errorf("Base64 data after the padding at offset {}", pos);
    if (d == kPad) {
      // Padding may only fill the last one or two places of a quantum.
      if (filled < 2) return errorf("misplaced \"=\" at offset {}", pos);
      ++pads;
    } else {
      if (pads > 0) return errorf("misplaced \"=\" at offset {}", pos - 1);
      quantum = (quantum << 6) | d;
    }
    ++pos;
    if (++filled < 4) continue;
    quantum <<= 6 * pads;
    *o++ = static_cast<char>(quantum >> 16);
    if (pads < 2) *o++ = static_cast<char>(quantum >> 8);
    if (pads < 1) *o++ = static_cast<char>(quantum);
    finished = pads > 0;
    quantum = 0;
    filled = 0;
    pads = 0;
  }
  if (filled != 0) {
    if (pads > 0) return errorf("misplaced \"=\" at offset {}", size - 1);
    return errorf("Base64 length is not a multiple of four ({} characters left over)", filled);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace core
