// A cursor over JSON text that checks the grammar as it reads: the one place where the JSON
// syntax of outside input is judged. Decoders read the values they want (strings decoded,
// numbers and raw values as views into the text) and step over everything else with a validating
// skip that builds nothing, so the cost of decoding stays near the size of what is kept.
//
// The first syntax fault stops the cursor: every read after it fails, and error() tells it (one
// of the syntax fault texts of json/messages.h, with the offset into the text).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/raw.h"
#include "json/scan.h"

namespace json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(Kind kind);

class Cursor {
 public:
  // The cursor views `text`, which must outlive it and every view it hands out.
  explicit Cursor(std::string_view text);

  std::string_view text() const { return s_; }
  std::size_t offset() const { return i_; }
  bool failed() const { return error_.has_value(); }
  // REQUIRES: failed().
  const core::Error& error() const { return *error_; }

  // Skips JSON white space; true when text remains after it.
  bool skipSpace();
  // Whether only white space is left. Fails with kErrEmptyText (at the start) or kErrAfterValue.
  [[nodiscard]] bool atEndOfDocument();

  // The kind of the value that starts at the cursor, judged by its first byte; a byte that starts
  // no value (or the end of the text) is reported as a number, whose read then fails.
  // REQUIRES: no white space at the cursor.
  Kind peek() const;

  // Steps over one value, checking its grammar and depth. Returns false on a fault.
  [[nodiscard]] bool skipValue();
  // Reads the string at the cursor, decoded, into `out` (replacing its contents).
  [[nodiscard]] bool readString(std::string& out);
  // Reads the string at the cursor; `out` views the text when the string is printable ASCII
  // without escapes, and is decoded into `scratch` otherwise. For member names.
  [[nodiscard]] bool readName(std::string& scratch, std::string_view& out);
  // Reads the number at the cursor; `out` views its text.
  [[nodiscard]] bool readNumber(std::string_view& out);
  // Steps over the value at the cursor; `out` views its text.
  [[nodiscard]] bool readRaw(RawView& out) {
    const std::size_t start = i_;
    if (!skipValue()) return false;
    out = rawSince(start);
    return true;
  }
  // The text from `start` up to the cursor. REQUIRES: exactly one value was read from `start`.
  RawView rawSince(std::size_t start) const { return RawView(s_.substr(start, i_ - start)); }
  // Reads true or false.
  [[nodiscard]] bool readBool(bool& out);
  // Reads null.
  [[nodiscard]] bool readNull();

  // Reads the array at the cursor, calling item() with the cursor at each element; item reads
  // exactly that element and returns false on a fault. REQUIRES: peek() == Kind::kArray.
  template <class Item>
  [[nodiscard]] bool readArray(Item&& item);
  // Reads the object at the cursor, calling member(name) with the cursor at each member's value;
  // member reads exactly that value and returns false on a fault. Names are decoded; the view
  // is good until the member's value is read. REQUIRES: peek() == Kind::kObject.
  template <class Member>
  [[nodiscard]] bool readObject(Member&& member);

  // Records kErrInvalidCharacter (or kErrUnexpectedEnd) at the cursor; returns false.
  bool failHere();

 private:
  template <class... Args>
  bool failWith(std::string_view templ, const Args&... args);
  bool enter();  // the opening bracket or brace: checks the depth, steps over it and white space
  bool consume(char c);
  bool literal(std::string_view word);
  bool skipString();
  int hex4At(std::size_t at) const;

  std::string_view s_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;  // containers open around the cursor
  std::optional<core::Error> error_;
  std::string nameScratch_;
};

// The small steps below run for every token: inline, so that the loops of readArray and
// readObject in the decoders compile into straight code.
inline bool Cursor::skipSpace() {
  while (i_ < n_ && internal::isSpace(p_[i_])) ++i_;
  return i_ < n_;
}

inline Kind Cursor::peek() const {
  if (i_ >= n_) return Kind::kNumber;
  switch (p_[i_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

inline bool Cursor::consume(char c) {
  if (i_ < n_ && p_[i_] == static_cast<unsigned char>(c)) {
    ++i_;
    return true;
  }
  return false;
}

template <class Item>
bool Cursor::readArray(Item&& item) {
  if (!enter()) return false;
  if (consume(']')) {
    --depth_;
    return true;
  }
  while (true) {
    if (!item()) return false;
    skipSpace();
    if (consume(',')) {
      skipSpace();
      continue;
    }
    if (consume(']')) {
      --depth_;
      return true;
    }
    return failHere();
  }
}

template <class Member>
bool Cursor::readObject(Member&& member) {
  if (!enter()) return false;
  if (consume('}')) {
    --depth_;
    return true;
  }
  while (true) {
    if (i_ >= n_ || p_[i_] != '"') return failHere();
    std::string_view name;
    if (!readName(nameScratch_, name)) return false;
    skipSpace();
    if (!consume(':')) return failHere();
    skipSpace();
    if (!member(name)) return false;
    skipSpace();
    if (consume(',')) {
      skipSpace();
      continue;
    }
    if (consume('}')) {
      --depth_;
      return true;
    }
    return failHere();
  }
}

}  // namespace json
