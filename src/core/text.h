// Small text helpers shared by several modules.
#pragma once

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

// The byte view of a string, for interfaces that take bytes.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core
