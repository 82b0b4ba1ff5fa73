// Byte-level scanning shared by the reader and the writer: JSON white space and the number
// grammar. Hex digits and UTF-8 sequences are judged by core/text.h. Internal to the json module.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::internal {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The end of the number that starts at `pos` (-? int frac? exp?, no leading zeros), or `pos`
// itself when no number starts there.
inline std::size_t scanNumber(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  std::size_t i = pos;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return pos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return pos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(static_cast<unsigned char>(s[i]))) return pos;
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(static_cast<unsigned char>(s[i]))) return pos;
    while (i < n && isDigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i;
}

// Word-at-a-time byte tests on eight bytes at once. Each is exact for the word as a whole
// ("some byte is ..."), and its lowest flagged byte is exact too: a false flag can only sit above
// a true one, where a borrow ran on.
namespace swar {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline std::uint64_t anyZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline std::uint64_t anyEqual(std::uint64_t w, unsigned char c) { return anyZero(w ^ (kOnes * c)); }
inline std::uint64_t anyBelow(std::uint64_t w, unsigned char c) { return (w - kOnes * c) & ~w & kHighs; }
}  // namespace swar

// The bytes that end a plain run inside a string: control characters, the quote and the
// backslash always; bytes from 0x80 on when kStopAtHigh (their UTF-8 must be judged); < > & when
// kStopAtHtml (the writer escapes them).
template <bool kStopAtHigh, bool kStopAtHtml>
constexpr bool endsPlainRun(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if (kStopAtHigh && c >= 0x80) return true;
  return kStopAtHtml && (c == '<' || c == '>' || c == '&');
}

template <bool kStopAtHigh, bool kStopAtHtml>
inline constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = endsPlainRun<kStopAtHigh, kStopAtHtml>(static_cast<unsigned char>(c));
  return t;
}();

// The length of the leading bytes of p[0, n) that end no plain run: sixteen bytes at a time where
// the processor has SSE2 (every x86-64 does), then eight at a time, so that member names and short
// texts take one step and long texts are scanned at close to copying speed.
template <bool kStopAtHigh, bool kStopAtHtml>
std::size_t plainRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i care = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (kStopAtHigh) {
      // Signed, bytes from 0x80 on are negative: below 0x20 covers them and the control bytes.
      care = _mm_or_si128(care, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else {
      care = _mm_or_si128(care, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));  // v <= 0x1F
    }
    if constexpr (kStopAtHtml) {
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (const int mask = _mm_movemask_epi8(care); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::uint64_t care = swar::anyBelow(w, 0x20) | swar::anyEqual(w, '"') | swar::anyEqual(w, '\\');
      if constexpr (kStopAtHigh) care |= w & swar::kHighs;
      if constexpr (kStopAtHtml) care |= swar::anyEqual(w, '<') | swar::anyEqual(w, '>') | swar::anyEqual(w, '&');
      if (care != 0) return i + static_cast<std::size_t>(std::countr_zero(care) / 8);
    }
  }
  while (i < n && !kEndsPlainRun<kStopAtHigh, kStopAtHtml>[p[i]]) ++i;
  return i;
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR, which the writer escapes.
inline bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace json::internal
