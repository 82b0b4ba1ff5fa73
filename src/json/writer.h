// The JSON encoder. One set of rules for every JSON text this service writes: compact form;
// texts in UTF-8 with \" \\ \b \f \n \r \t, \u00XX for other bytes below 0x20, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not part of valid UTF-8;
// integers in decimal; raw JSON compacted with the same HTML escapes. No line feed is added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#ifndef NDEBUG
#include <vector>
#endif

#include "json/value.h"

namespace json {

// Appends the encoding of `v` to `out`.
void encodeTo(std::string& out, const Value& v);
// The encoding of `v`.
std::string encode(const Value& v);

// A member name fixed when the program is built. It is checked then to need no escape, so
// writing it is one copy.
class Key {
 public:
  consteval Key(const char* name) : Key(std::string_view(name)) {}
  consteval Key(std::string_view name) : name_(name) {
    for (const char c : name) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "json::Key: this member name needs escaping; write it with Writer::value";
      }
    }
  }
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// A streaming writer for hot paths: appends tokens to `out`, placing commas and colons itself.
// Keys are written in the order given, so a caller writing a key/value object passes its keys in
// ascending byte order. REQUIRES: within each object, every key is greater (bytewise) than the
// one before it; debug builds assert this at each nesting level, release builds check nothing.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(Key k);
  Writer& string(std::string_view s);
  // The text `prefix` followed by `s`, written as string() would write the two joined, without
  // joining them first. The prefix is checked when the program is built, as a Key is.
  Writer& string(Key prefix, std::string_view s);
  Writer& integer(std::int64_t i);
  Writer& boolean(bool b);
  Writer& null();
  Writer& raw(RawView raw);  // empty -> null
  Writer& value(const Value& v);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
#ifndef NDEBUG
  // Each open object or array; for an object, its last key ("no key yet" is a null data pointer).
  struct Level {
    bool object;
    std::string_view lastKey;
  };
  std::vector<Level> levels_;
#endif
};

// Appends `s` as a JSON string (with quotes) under the rules above.
void appendQuoted(std::string& out, std::string_view s);
// Appends raw JSON text without its white space and with the escapes of strings above added;
// empty -> "null".
void appendCompactRaw(std::string& out, RawView raw);

}  // namespace json
