// Small text helpers shared by several modules.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Splits at every separator; empty parts are kept, so "a::b" has three parts and "" has one.
std::vector<std::string_view> splitAll(std::string_view text, char separator);

// Two lowercase hex digits per byte, first byte first.
std::string hexLower(std::string_view bytes);
std::string hexLower(std::span<const std::uint8_t> bytes);
// Appends the same digits to `out`.
void appendHexLower(std::string& out, std::span<const std::uint8_t> bytes);

// A string in double quotes with ", \ and non-printable characters written as backslash escapes
// (\a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for other
// non-printable code points); printable characters, Chinese included, stand as they are.
std::string quote(std::string_view text);

// `text` without leading and trailing white space: ASCII \t \n \v \f \r and space, and the other
// Unicode white space (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). A byte-order mark is not white space.
std::string_view trimSpace(std::string_view text);

// The value (0 to 15) of the hexadecimal digit `c`, either letter case, or -1 for another byte.
inline int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length (2 to 4) of the well-formed UTF-8 sequence at p[0..avail), or 0 when the byte at p
// does not start one: overlong forms, UTF-16 surrogates, code points above U+10FFFF and truncated
// sequences are not well-formed. REQUIRES: avail >= 1 and p[0] >= 0x80 (ASCII is one byte).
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

// The texts `Parts` joined, as a constant: JoinedText<kA, kB>::value. For fixed texts built from
// other constants, so that a name is spelled once.
template <const std::string_view&... Parts>
struct JoinedText {
 private:
  static constexpr std::size_t kSize = (Parts.size() + ... + 0);
  static constexpr std::array<char, kSize + 1> kChars = [] {
    std::array<char, kSize + 1> chars{};
    std::size_t at = 0;
    ((std::copy(Parts.begin(), Parts.end(), chars.begin() + at), at += Parts.size()), ...);
    return chars;
  }();

 public:
  static constexpr std::string_view value{kChars.data(), kSize};
};

// The byte view of a string, for interfaces that take bytes.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core
