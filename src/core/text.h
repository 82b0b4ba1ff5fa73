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

// A string in double quotes with ", \ and non-printable characters written as backslash escapes
// (\a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for other
// non-printable code points); printable characters, Chinese included, stand as they are.
std::string quote(std::string_view text);

// The byte view of a string, for interfaces that take bytes.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core
