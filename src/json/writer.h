// The JSON encoder. One set of rules for every JSON text this service writes: compact form;
// texts in UTF-8 with \" \\ \b \f \n \r \t, \u00XX for other bytes below 0x20, \u003c \u003e
// \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not part of valid UTF-8;
// integers in decimal; raw JSON compacted with the same HTML escapes. No line feed is added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// JSON text that a Writer or encode() produced: compact and escaped already, so it is written
// as it stands, where raw text from outside would be compacted and escaped again.
struct Encoded {
  std::string_view text;
};

// A streaming writer for hot paths: appends tokens to `out`, placing commas and colons itself.
// Keys are written in the order given, so a caller writing a key/value object passes its keys in
// ascending byte order.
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
  Writer& raw(std::string_view rawJson);  // empty -> null
  Writer& value(const Value& v);
  Writer& value(Encoded e);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

// Appends `s` as a JSON string (with quotes) under the rules above.
void appendQuoted(std::string& out, std::string_view s);
// Appends well-formed JSON text compacted, with the HTML escapes; empty -> "null".
void appendCompactRaw(std::string& out, std::string_view rawJson);

}  // namespace json
