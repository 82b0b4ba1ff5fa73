// The failure texts of the JSON codec, in one place so that code and tests share them.
#pragma once

#include <string_view>

namespace json {

// Deepest nesting of arrays and objects that the reader accepts (decodeTree() and every decoder);
// deeper text is refused so that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// Syntax faults, from decodeTree() and the decoders alike; the byte is shown as 'c' when printable
// ASCII, else as 0xNN.
inline constexpr std::string_view kErrEmptyText = "json: empty text";
inline constexpr std::string_view kErrUnexpectedEnd = "json: unexpected end of text";
inline constexpr std::string_view kErrInvalidCharacter = "json: invalid character {} at offset {}";
inline constexpr std::string_view kErrAfterValue = "json: invalid character {} after top-level value at offset {}";
inline constexpr std::string_view kErrControlCharacter = "json: control character {} in string at offset {}";
inline constexpr std::string_view kErrInvalidEscape = "json: invalid escape in string at offset {}";
inline constexpr std::string_view kErrInvalidNumber = "json: invalid number at offset {}";
inline constexpr std::string_view kErrTooDeep = "json: nesting deeper than {} levels at offset {}";

// ObjectReader; the JSON kinds are named "null", "bool", "number", "string", "array", "object".
inline constexpr std::string_view kErrNotObject = "json: cannot decode {} into an object";
inline constexpr std::string_view kErrFieldType = "json: cannot decode {} into {} field \"{}\"";
inline constexpr std::string_view kErrIntegerField = "json: cannot decode number {} into integer field \"{}\"";

}  // namespace json
