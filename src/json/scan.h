// Byte-level scanning shared by the reader and the writer: JSON white space, the number grammar,
// and the length of one well-formed UTF-8 sequence. Internal to the json module.
#pragma once

#include <cstddef>
#include <string_view>

namespace json::internal {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// The length (2 to 4) of the well-formed UTF-8 sequence at p[0..avail), or 0 when the byte at p
// does not start one: overlong forms, UTF-16 surrogates, code points above U+10FFFF and truncated
// sequences are not well-formed. REQUIRES: avail >= 1 and p[0] >= 0x80.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR, which the writer escapes.
inline bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace json::internal
