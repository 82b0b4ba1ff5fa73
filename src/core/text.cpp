#include "core/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace core {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s`. Returns the code point and its length, or
// length 0 for a byte that does not begin a valid sequence (overlong forms, surrogates and values
// beyond U+10FFFF included).
struct Decoded {
  char32_t cp;
  std::size_t len;
};

Decoded decodeUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const auto low = [p](std::size_t i) -> char32_t { return p[i] & 0x3F; };
  switch (utf8SequenceLength(p, s.size())) {
    case 2: return {static_cast<char32_t>((c0 & 0x1F) << 6) | low(1), 2};
    case 3: return {static_cast<char32_t>((c0 & 0x0F) << 12) | (low(1) << 6) | low(2), 3};
    case 4: return {static_cast<char32_t>((c0 & 0x07) << 18) | (low(1) << 12) | (low(2) << 6) | low(3), 4};
    default: return {0, 0};
  }
}

struct Range {
  char32_t lo, hi;
};

// Code points above ASCII that are not printable: C1 controls, spaces other than U+0020, line and
// paragraph separators, format characters, private use, and noncharacters. Sorted.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                   [](char32_t v, const Range& r) { return v < r.lo; });
  return it == std::begin(kNonPrintable) || cp > std::prev(it)->hi;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The start of the last UTF-8 sequence of `text` (text is not empty): the last byte, or the lead
// byte of a valid sequence that ends there.
std::size_t lastSequenceStart(std::string_view text) {
  const std::size_t end = text.size();
  for (std::size_t len = 2; len <= 4 && len <= end; ++len) {
    const Decoded d = decodeUtf8(text.substr(end - len));
    if (d.len == len) return end - len;
  }
  return end - 1;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decodeUtf8(text);
    if (d.len == 0 || !isSpace(d.cp)) break;
    text.remove_prefix(d.len);
  }
  while (!text.empty()) {
    const std::size_t start = lastSequenceStart(text);
    const Decoded d = decodeUtf8(text.substr(start));
    if (d.len != text.size() - start || !isSpace(d.cp)) break;
    text.remove_suffix(d.len);
  }
  return text;
}

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

std::string hexLower(std::string_view bytes) { return hexLower(asBytes(bytes)); }

std::string hexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendHexLower(out, bytes);
  return out;
}

void appendHexLower(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  const std::size_t size = at + 2 * bytes.size();
  // The callback returns the size it wrote: libstdc++ 12 may hand it the new capacity instead.
  out.resize_and_overwrite(size, [&](char* d, std::size_t) {
    d += at;
    for (const std::uint8_t b : bytes) {
      *d++ = kHex[b >> 4];
      *d++ = kHex[b & 0xF];
    }
    return size;
  });
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = decodeUtf8(text);
    if (d.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = d.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(0, d.len));
        } else if (cp < 0x80) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    text.remove_prefix(d.len);
  }
  out.push_back('"');
  return out;
}

}  // namespace core
