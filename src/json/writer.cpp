#include "json/writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/text.h"
#include "json/scan.h"

namespace json {
namespace {

using internal::isLineSeparator;
using core::utf8SequenceLength;

// What a byte inside a string needs: 0 copy as is, 1 an escape, 2 the start of a multi-byte
// sequence (or an invalid byte) that must be checked.
constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Appends `before` and `text`, which need no escape, in quotes and followed by `after`: one
// growth and one copy.
void appendPlainQuoted(std::string& out, std::string_view before, std::string_view text, std::string_view after) {
  const std::size_t at = out.size();
  const std::size_t size = at + before.size() + text.size() + 2 + after.size();
  out.resize_and_overwrite(size, [&](char* d, std::size_t) {
    d += at;
    // Empty views may have no data at all, which memcpy must not be given.
    const auto put = [&d](std::string_view part) {
      if (!part.empty()) std::memcpy(d, part.data(), part.size());
      d += part.size();
    };
    *d++ = '"';
    put(before);
    put(text);
    *d++ = '"';
    put(after);
    return size;  // not the callback's argument: libstdc++ 12 may pass the new capacity
  });
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

void appendLineSeparator(std::string& out, unsigned char last) { out.append(last == 0xA8 ? "\\u2028" : "\\u2029", 6); }

void appendInteger(std::string& out, std::int64_t i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Appends the well-formed JSON text `s` without the white space between its tokens, escaping
// < > & U+2028 U+2029 inside strings. Escapes already in a string are kept as written, and other
// bytes, valid UTF-8 or not, are carried as they came.
void compactRaw(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n);
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  bool inString = false;
  while (i < n) {
    const unsigned char c = p[i];
    if (!inString) {
      if (internal::isSpace(c)) {
        out.append(s.data() + run, i - run);
        run = ++i;
        continue;
      }
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;  // the escaped byte (or the u of \uXXXX, whose digits follow) needs nothing
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '<' || c == '>' || c == '&') {
      out.append(s.data() + run, i - run);
      appendEscape(out, c);
      run = ++i;
    } else if (c == 0xE2 && isLineSeparator(p + i, n - i >= 3 ? 3 : 0)) {
      out.append(s.data() + run, i - run);
      appendLineSeparator(out, p[i + 2]);
      i += 3;
      run = i;
    } else {
      ++i;
    }
  }
  out.append(s.data() + run, n - run);
}

void encodeValue(std::string& out, const Value& v);

void encodeMembers(std::string& out, const auto& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, name);
    out.push_back(':');
    encodeValue(out, value);
  }
  out.push_back('}');
}

void encodeValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null", 4);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (x) out.append("true", 4);
          else out.append("false", 5);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          appendInteger(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, Raw>) {
          appendCompactRaw(out, x.view());
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          bool first = true;
          for (const Value& item : x) {
            if (!first) out.push_back(',');
            first = false;
            encodeValue(out, item);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Object>) {
          encodeMembers(out, x);
        } else {
          static_assert(std::is_same_v<T, Record>);
          encodeMembers(out, x.members);
        }
      },
      v.storage());
}

// appendQuoted() of `prefix` joined to `s`, where `prefix` needs no escape.
void appendQuotedAfter(std::string& out, std::string_view prefix, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = internal::plainRun<true, true>(p, n);
  if (i == n) {
    appendPlainQuoted(out, prefix, s, "");  // most texts need no escape at all
    return;
  }
  out.reserve(out.size() + prefix.size() + n + n / 8 + 8);
  out.push_back('"');
  out.append(prefix);
  std::size_t run = 0;  // start of the bytes not yet appended
  while (i < n) {
    const unsigned char cls = kStringClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + run, i - run);
      appendEscape(out, p[i]);
      run = ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd", 6);
      run = ++i;
    } else if (isLineSeparator(p + i, len)) {
      out.append(s.data() + run, i - run);
      appendLineSeparator(out, p[i + 2]);
      i += len;
      run = i;
    } else {
      i += len;
    }
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) { appendQuotedAfter(out, {}, s); }

void appendCompactRaw(std::string& out, RawView raw) {
  if (raw.empty()) {
    out.append("null", 4);  // absent
    return;
  }
  compactRaw(out, raw.text());
}

namespace {

std::size_t encodedSizeHint(const Value& v);

std::size_t membersSizeHint(const auto& members) {
  std::size_t n = 2;
  for (const auto& [name, value] : members) n += name.size() + 4 + encodedSizeHint(value);
  return n;
}

// The length of the encoding of `v` when nothing in it needs an escape: reserved up front, so that
// the texts of megabytes in an envelope are copied once and not again at each regrowth.
std::size_t encodedSizeHint(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x.size() + 2;
        } else if constexpr (std::is_same_v<T, Raw>) {
          return x.view().text().size();
        } else if constexpr (std::is_same_v<T, Array>) {
          std::size_t n = 2 + x.size();
          for (const Value& item : x) n += encodedSizeHint(item);
          return n;
        } else if constexpr (std::is_same_v<T, Object>) {
          return membersSizeHint(x);
        } else if constexpr (std::is_same_v<T, Record>) {
          return membersSizeHint(x.members);
        } else {
          return 20;  // null, a truth value or an integer
        }
      },
      v.storage());
}

}  // namespace

void encodeTo(std::string& out, const Value& v) {
  out.reserve(out.size() + encodedSizeHint(v) + 1);  // + the line feed a reply adds
  encodeValue(out, v);
}

std::string encode(const Value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
#ifndef NDEBUG
  levels_.push_back({true, {}});
#endif
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
#ifndef NDEBUG
  assert(!levels_.empty() && levels_.back().object && "json::Writer: endObject without beginObject");
  levels_.pop_back();
#endif
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
#ifndef NDEBUG
  levels_.push_back({false, {}});
#endif
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
#ifndef NDEBUG
  assert(!levels_.empty() && !levels_.back().object && "json::Writer: endArray without beginArray");
  levels_.pop_back();
#endif
  needComma_ = true;
  return *this;
}

Writer& Writer::key(Key k) {
#ifndef NDEBUG
  assert(!levels_.empty() && levels_.back().object && "json::Writer: key outside an object");
  std::string_view& last = levels_.back().lastKey;
  // std::string_view compares bytes as unsigned char, the order encode() gives an Object.
  assert((last.data() == nullptr || last < k.name()) && "json::Writer: keys out of ascending byte order");
  last = k.name();
#endif
  // The comma, the quoted name and the colon in one growth: a reply writes a dozen keys.
  const std::string_view name = k.name();
  const bool comma = needComma_;
  const std::size_t at = out_.size();
  const std::size_t size = at + (comma ? 1 : 0) + name.size() + 3;
  out_.resize_and_overwrite(size, [&](char* d, std::size_t) {
    d += at;
    if (comma) *d++ = ',';
    *d++ = '"';
    std::memcpy(d, name.data(), name.size());  // a Key views a literal: never a null pointer
    d += name.size();
    d[0] = '"';
    d[1] = ':';
    return size;  // not the callback's argument: libstdc++ 12 may pass the new capacity
  });
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  needComma_ = true;
  return *this;
}

Writer& Writer::string(Key prefix, std::string_view s) {
  separate();
  appendQuotedAfter(out_, prefix.name(), s);
  needComma_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  separate();
  appendInteger(out_, i);
  needComma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  if (b) out_.append("true", 4);
  else out_.append("false", 5);
  needComma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null", 4);
  needComma_ = true;
  return *this;
}

Writer& Writer::raw(RawView raw) {
  separate();
  appendCompactRaw(out_, raw);
  needComma_ = true;
  return *this;
}

Writer& Writer::value(const Value& v) {
  separate();
  encodeValue(out_, v);
  needComma_ = true;
  return *this;
}

}  // namespace json
