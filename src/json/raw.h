// Raw JSON text: the bytes of one well-formed JSON value, carried through undecoded (a JSON-RPC
// id, a tool's parameters, a number of the tree). Such text comes only from the cursor, which has
// checked its grammar, or from this service's own encoder, so writing it is a matter of removing
// white space and adding the writer's escapes, never of judging it again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace json {

class Cursor;
class Raw;

// JSON text that a Writer or encode() produced: compact and escaped already, so it is written
// as it stands.
struct Encoded {
  std::string_view text;
};

// A view of one well-formed JSON value in a text that was parsed; empty stands for an absent
// value (written as null). It reads as the plain text it views.
class RawView {
 public:
  RawView() = default;

  // The value `text` holds, white space around it dropped, or nothing when `text` is not exactly
  // one JSON value (empty and white space only included). For text from outside that was not
  // read through a decoder.
  static std::optional<RawView> check(std::string_view text);

  std::string_view text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: reading it as text is safe
  bool empty() const { return text_.empty(); }
  friend bool operator==(RawView a, std::string_view b) { return a.text_ == b; }

 private:
  friend class Cursor;
  friend class Raw;
  explicit RawView(std::string_view text) : text_(text) {}

  std::string_view text_;
};

// An owned copy of raw JSON text, for values that outlive the text they were parsed from.
class Raw {
 public:
  Raw() = default;  // absent: written as null
  explicit Raw(RawView parsed) : text_(parsed.text()) {}
  explicit Raw(Encoded encoded) : text_(encoded.text) {}

  RawView view() const { return RawView(text_); }

 private:
  std::string text_;
};

}  // namespace json
