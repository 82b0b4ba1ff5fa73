// Byte-level scanning shared by the reader and the writer: JSON white space and the number
// grammar. Hex digits and UTF-8 sequences are judged by core/text.h. Internal to the json module.
#pragma once

#include <cstddef>
#include <string_view>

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

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR, which the writer escapes.
inline bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

}  // namespace json::internal
