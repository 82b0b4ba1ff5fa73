/*
 * Reads JSON text through one index that moves forward: a reader starts at the first byte of its
 * value and on success leaves the index just past it. Failures go through failWith() or
 * failHere(), which keep the first error and return false, so a reader can return their result
 * directly. Strings are either decoded into a buffer or only checked and passed over, and
 * skipValue() walks nested values with the same helpers, its depth bounded by kMaxDepth.
 */
#include "json/cursor.h"

#include <bitset>

#include <fmt/format.h>

#include "core/text.h"
#include "json/messages.h"
#include "json/scan.h"

namespace json {
namespace {

using internal::isDigit;
using internal::isSpace;

std::string showByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

// Picks the shortest encoding for the code point: U+20AC takes the three-byte branch and gives E2
// 82 AC. Surrogates are not filtered here; readString() combines or replaces them before it calls.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isSimpleEscape(unsigned char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    default: return false;
  }
}

}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Cursor::Cursor(std::string_view text)
    : s_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

// White space may follow the value, nothing else. An earlier failure also gives false, and its
// error stays.
bool Cursor::atEndOfDocument() {
  if (failed()) return false;
  skipSpace();
  if (i_ >= n_) return true;
  return failWith(kErrAfterValue, showByte(p_[i_]), i_);
}

template <class... Args>
bool Cursor::failWith(std::string_view templ, const Args&... args) {
  // Only the first error is stored, so a later failure cannot hide the cause. The template is a
  // runtime string: its placeholders are matched with the arguments when the error is raised, not
  // at compile time.
  if (!error_) error_.emplace(fmt::vformat(templ, fmt::make_format_args(args...)));
  return false;
}

bool Cursor::failHere() {
  // Tells text that ran out from a wrong byte, so that callers need not, and keeps the read of
  // p_[i_] below in range.
  if (i_ >= n_) {
    if (!error_) error_.emplace(std::string(kErrUnexpectedEnd));
    return false;
  }
  return failWith(kErrInvalidCharacter, showByte(p_[i_]), i_);
}

bool Cursor::enter() {
  // Checked before the increment, so depth_ never exceeds kMaxDepth and depth_ - 1 is a valid bit
  // index in skipValue(). Whoever consumes the closing bracket lowers depth_ again.
  if (depth_ >= kMaxDepth) return failWith(kErrTooDeep, kMaxDepth, i_);
  ++depth_;
  ++i_;
  skipSpace();
  return true;
}

bool Cursor::literal(std::string_view word) {
  // The index moves with each matching byte, so the error names the first one that differs: "nulx"
  // fails at its "x". What follows the word is not looked at; that is left to the caller's next
  // step.
  for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
    if (i_ >= n_ || p_[i_] != static_cast<unsigned char>(word[k])) return failHere();
  }
  return true;
}

bool Cursor::readNull() { return literal("null"); }

bool Cursor::readBool(bool& out) {
  // Set before the word is checked, so it means nothing on failure: "trux" leaves it true. Any
  // first byte but "t" is tried as "false", which lets literal() report it.
  out = i_ < n_ && p_[i_] == 't';
  return literal(out ? "true" : "false");
}

bool Cursor::readNumber(std::string_view& out) {
  if (i_ >= n_) return failHere();
  const std::size_t end = internal::scanNumber(s_, i_);
  if (end == i_) {
    // The scan found no number. After "-" or a digit that is a malformed number; any other byte
    // never began one and is reported as an unexpected character.
    if (p_[i_] == '-' || isDigit(p_[i_])) return failWith(kErrInvalidNumber, i_);
    return failHere();
  }
  // A number runs on into a letter, digit or dot only when malformed ("01", "1.e5").
  if (end < n_ && (isDigit(p_[end]) || p_[end] == '.' || p_[end] == 'e' || p_[end] == 'E'))
    return failWith(kErrInvalidNumber, i_);
  out = s_.substr(i_, end - i_);
  i_ = end;
  return true;
}

int Cursor::hex4At(std::size_t at) const {
  if (at + 6 > n_ || p_[at] != '\\' || p_[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = core::hexDigitValue(p_[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool Cursor::skipString() {
  ++i_;
  while (true) {
    // The code below takes any stop that is not a quote or a control byte for a backslash, so this
    // run must pass over bytes from 0x80 up.
    i_ += internal::plainRun<false, false>(p_ + i_, n_ - i_);
    if (i_ >= n_) return failHere();
    const unsigned char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return failWith(kErrControlCharacter, showByte(c), i_);
    // A backslash.
    if (i_ + 1 >= n_) return failWith(kErrInvalidEscape, i_);
    if (p_[i_ + 1] == 'u') {
      // Only the digits are checked: a lone surrogate passes here, while readString() would
      // replace it.
      if (hex4At(i_) < 0) return failWith(kErrInvalidEscape, i_);
      i_ += 6;
    } else {
      if (!isSimpleEscape(p_[i_ + 1])) return failWith(kErrInvalidEscape, i_);
      i_ += 2;
    }
  }
}

// A name that is plain up to its closing quote is returned as a view of the text, without a copy.
// Otherwise the view is of `scratch` and holds only until that changes.
bool Cursor::readName(std::string& scratch, std::string_view& out) {
  const std::size_t start = i_ + 1;
  const std::size_t k = start + internal::plainRun<true, false>(p_ + start, n_ - start);
  if (k < n_ && p_[k] == '"') {
    out = s_.substr(start, k - start);
    i_ = k + 1;
    return true;
  }
  // The index still stands on the opening quote, so the name is read again from its start.
  if (!readString(scratch)) return false;
  out = scratch;
  return true;
}

// Bytes that need no change are appended a run at a time, when an escape, an invalid byte or the
// closing quote ends the run. After a failure `out` may hold the part decoded so far.
bool Cursor::readString(std::string& out) {
  out.clear();
  ++i_;
  std::size_t run = i_;  // start of the bytes to copy unchanged
  while (true) {
    i_ += internal::plainRun<true, false>(p_ + i_, n_ - i_);
    if (i_ >= n_) return failHere();
    const unsigned char c = p_[i_];
    if (c == '"') {
      out.append(s_.data() + run, i_ - run);
      ++i_;
      return true;
    }
    if (c < 0x20) return failWith(kErrControlCharacter, showByte(c), i_);
    if (c >= 0x80) {
      const std::size_t len = core::utf8SequenceLength(p_ + i_, n_ - i_);
      if (len != 0) {
        // A valid sequence stays in the current run, so `run` must not move.
        i_ += len;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      out.append(kReplacement);
      // Skips just the one invalid byte, so each gets its own replacement: 61 FF 62 becomes "a",
      // U+FFFD, "b".
      run = ++i_;
      continue;
    }
    // A backslash.
    out.append(s_.data() + run, i_ - run);
    if (i_ + 1 >= n_) return failWith(kErrInvalidEscape, i_);
    const unsigned char e = p_[i_ + 1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return failWith(kErrInvalidEscape, i_);
    }
    if (e != 'u') {
      out.push_back(simple);
      i_ += 2;
    } else {
      const int u = hex4At(i_);
      if (u < 0) return failWith(kErrInvalidEscape, i_);
      i_ += 6;
      char32_t cp = static_cast<char32_t>(u);
      if (u >= 0xD800 && u <= 0xDFFF) {
        // A high surrogate pairs with an immediately following low one; anything else is
        // replaced, and the following escape is then read on its own.
        const int low = u <= 0xDBFF ? hex4At(i_) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          i_ += 6;
        } else {
          cp = 0xFFFD;
        }
      }
      appendUtf8(out, cp);
    }
    run = i_;
  }
}

// Iterative, so that the depth limit and not the stack bounds the nesting: one bit per open
// container tells whether a member name or a value comes next after a comma.
bool Cursor::skipValue() {
  if (failed()) return false;
  std::bitset<kMaxDepth> isObject;
  // The call may start inside open containers, so it ends on return to this depth rather than to
  // zero.
  const int base = depth_;
  while (true) {
    // A value starts at the cursor.
    if (i_ >= n_) return failHere();
    switch (p_[i_]) {
      case '{':
      case '[': {
        const bool object = p_[i_] == '{';
        if (!enter()) return false;
        isObject[static_cast<std::size_t>(depth_ - 1)] = object;
        // An empty container is already a complete value, so it goes straight to the code after
        // the switch.
        if (consume(object ? '}' : ']')) {
          --depth_;
          break;
        }
        if (!object) continue;  // the first element
        if (i_ >= n_ || p_[i_] != '"') return failHere();
        if (!skipString()) return false;
        skipSpace();
        if (!consume(':')) return failHere();
        skipSpace();
        continue;  // the first member's value
      }
      case '"':
        if (!skipString()) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default: {
        std::string_view number;
        if (!readNumber(number)) return false;
      }
    }
    // After a value: close containers until one goes on with a comma.
    while (true) {
      // In "[[1],2]" the first "]" lowers the depth from 2 to 1, the comma leads on to 2, and the
      // last "]" reaches the base. A scalar at the base returns at once.
      if (depth_ == base) return true;
      skipSpace();
      const bool object = isObject[static_cast<std::size_t>(depth_ - 1)];
      if (consume(',')) {
        skipSpace();
        if (object) {
          if (i_ >= n_ || p_[i_] != '"') return failHere();
          if (!skipString()) return false;
          skipSpace();
          if (!consume(':')) return failHere();
          skipSpace();
        }
        // Leaves only the inner loop, so a value must follow: the "]" in "[1,]" is an error.
        break;
      }
      if (!consume(object ? '}' : ']')) return failHere();
      --depth_;
    }
  }
}

std::optional<RawView> RawView::check(std::string_view text) {
  // Ids are mostly small integers: a text that is one number and nothing else needs no cursor.
  if (!text.empty() && internal::scanNumber(text, 0) == text.size()) return RawView(text);
  Cursor cursor(text);
  if (!cursor.skipSpace()) return std::nullopt;
  RawView value;
  // The end is checked only after a value was read, so "1 2" is refused. The cursor's error text
  // is dropped with it.
  if (!cursor.readRaw(value) || !cursor.atEndOfDocument()) return std::nullopt;
  return value;
}

}  // namespace json
