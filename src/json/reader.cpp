#include "json/reader.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/messages.h"
#include "json/scan.h"

namespace json {
namespace {

using internal::hexValue;
using internal::isSpace;

std::string showByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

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

// The number of elements of each array and member of each object, in the order in which the
// containers open, so that the tree is built in vectors of the right size: no regrowth and no
// spare capacity, which with large bodies is most of the cost (fresh memory pages). Structure
// only: strings are skipped, nothing is checked. On malformed text the counts are mere hints,
// and the parser reports the fault.
std::vector<std::uint32_t> countElements(std::string_view text) {
  std::vector<std::uint32_t> counts;
  std::vector<std::size_t> open;  // indexes into counts of the containers around the position
  bool want = false;              // the next value or key starts an element of open.back()
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (isSpace(static_cast<unsigned char>(c)) || c == ':') {
      ++p;
      continue;
    }
    if (c == ',') {
      want = true;
      ++p;
      continue;
    }
    if (c == ']' || c == '}') {
      if (open.empty()) break;
      open.pop_back();
      want = false;
      ++p;
      continue;
    }
    if (want && !open.empty()) ++counts[open.back()];
    want = false;
    if (c == '[' || c == '{') {
      if (open.size() >= static_cast<std::size_t>(kMaxDepth)) break;  // the parser refuses it
      open.push_back(counts.size());
      counts.push_back(0);
      want = true;
      ++p;
    } else if (c == '"') {
      // The closing quote is the first one preceded by an even run of backslashes.
      const char* q = p + 1;
      while (true) {
        q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (q == nullptr) return counts;
        const char* b = q;
        while (b > p + 1 && b[-1] == '\\') --b;
        if ((q - b) % 2 == 0) break;
        ++q;
      }
      p = q + 1;
    } else {
      ++p;  // numbers, literals and stray bytes
    }
  }
  return counts;
}

// Texts from this size on are counted first (countElements).
constexpr std::size_t kCountFromSize = 4096;
constexpr std::size_t kUncountedRoom = 4;

// Recursive descent over the text; the recursion is bounded by kMaxDepth.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : s_(text), p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  core::Result<Node> parseDocument() {
    skipSpace();
    if (i_ >= n_) return core::fail(std::string(kErrEmptyText));
    // Short texts (request bodies of a few members) are cheaper to build with vectors that
    // grow than to scan twice.
    if (n_ >= kCountFromSize) counts_ = countElements(s_);
    Node root;
    if (!parseValue(root, 0)) return std::unexpected(std::move(*error_));
    skipSpace();
    if (i_ < n_) return core::errorfv(kErrAfterValue, showByte(p_[i_]), i_);
    return root;
  }

 private:
  void skipSpace() {
    while (i_ < n_ && isSpace(p_[i_])) ++i_;
  }

  template <class... Args>
  bool failWith(std::string_view templ, Args&&... args) {
    error_.emplace(fmt::vformat(templ, fmt::make_format_args(args...)));
    return false;
  }
  bool failHere() {
    if (i_ >= n_) {
      error_.emplace(std::string(kErrUnexpectedEnd));
      return false;
    }
    return failWith(kErrInvalidCharacter, showByte(p_[i_]), i_);
  }

  // REQUIRES: no white space at i_.
  bool parseValue(Node& node, int depth) {
    if (i_ >= n_) return failHere();
    const std::size_t start = i_;
    switch (p_[i_]) {
      case '{':
        node.kind = Node::Kind::kObject;
        if (!parseObject(node, depth + 1)) return false;
        break;
      case '[':
        node.kind = Node::Kind::kArray;
        if (!parseArray(node, depth + 1)) return false;
        break;
      case '"':
        node.kind = Node::Kind::kString;
        if (!parseString(node.text)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        node.kind = Node::Kind::kBool;
        node.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        node.kind = Node::Kind::kBool;
        break;
      case 'n':
        if (!literal("null")) return false;
        node.kind = Node::Kind::kNull;
        break;
      default: {
        const std::size_t end = internal::scanNumber(s_, i_);
        if (end == i_) {
          if (p_[i_] == '-' || internal::isDigit(p_[i_])) return failWith(kErrInvalidNumber, i_);
          return failHere();
        }
        // A number runs on into a letter, digit or dot only when malformed ("01", "1.e5").
        if (end < n_ && (internal::isDigit(p_[end]) || p_[end] == '.' || p_[end] == 'e' || p_[end] == 'E'))
          return failWith(kErrInvalidNumber, i_);
        node.kind = Node::Kind::kNumber;
        i_ = end;
      }
    }
    node.raw = s_.substr(start, i_ - start);
    return true;
  }

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= n_ || p_[i_] != static_cast<unsigned char>(word[k])) return failHere();
    }
    return true;
  }

  // Checks the depth, steps over the opening bracket or brace, and gives the expected number of
  // elements.
  bool enter(int depth, std::size_t& expected) {
    if (depth > kMaxDepth) return failWith(kErrTooDeep, kMaxDepth, i_);
    // Uncounted (short) texts start each container with room for a few elements.
    expected = counts_.empty() ? kUncountedRoom : nextCount_ < counts_.size() ? counts_[nextCount_] : 0;
    ++nextCount_;
    ++i_;  // the opening bracket or brace
    skipSpace();
    return true;
  }

  bool parseArray(Node& node, int depth) {
    std::size_t expected = 0;
    if (!enter(depth, expected)) return false;
    node.items.reserve(expected);
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      Node& item = node.items.emplace_back();
      if (!parseValue(item, depth)) return false;
      skipSpace();
      if (i_ < n_ && p_[i_] == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (i_ < n_ && p_[i_] == ']') {
        ++i_;
        return true;
      }
      return failHere();
    }
  }

  bool parseObject(Node& node, int depth) {
    std::size_t expected = 0;
    if (!enter(depth, expected)) return false;
    node.members.reserve(expected);
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= n_ || p_[i_] != '"') return failHere();
      auto& member = node.members.emplace_back();
      if (!parseString(member.first)) return false;
      skipSpace();
      if (i_ >= n_ || p_[i_] != ':') return failHere();
      ++i_;
      skipSpace();
      if (!parseValue(member.second, depth)) return false;
      skipSpace();
      if (i_ < n_ && p_[i_] == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (i_ < n_ && p_[i_] == '}') {
        ++i_;
        return true;
      }
      return failHere();
    }
  }

  // The four hex digits of a \u escape at i_ (pointing at the backslash); -1 if malformed.
  int hex4At(std::size_t at) const {
    if (at + 6 > n_ || p_[at] != '\\' || p_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int h = hexValue(p_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Decodes the string whose opening quote is at i_ into `out`; i_ ends after the closing quote.
  bool parseString(std::string& out) {
    ++i_;
    std::size_t run = i_;  // start of the bytes to copy unchanged
    while (true) {
      while (i_ < n_ && p_[i_] >= 0x20 && p_[i_] < 0x80 && p_[i_] != '"' && p_[i_] != '\\') ++i_;
      if (i_ >= n_) return failHere();
      const unsigned char c = p_[i_];
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return failWith(kErrControlCharacter, showByte(c), i_);
      if (c >= 0x80) {
        const std::size_t len = internal::utf8SequenceLength(p_ + i_, n_ - i_);
        if (len != 0) {
          i_ += len;
          continue;
        }
        out.append(s_.data() + run, i_ - run);
        out.append(kReplacement);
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

  std::string_view s_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::optional<core::Error> error_;
  std::vector<std::uint32_t> counts_;  // from countElements()
  std::size_t nextCount_ = 0;
};

}  // namespace

std::string_view kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kNumber: return "number";
    case Node::Kind::kString: return "string";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
  }
  return "value";
}

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

core::Result<Node> parse(std::string_view text) { return Parser(text).parseDocument(); }

Value toValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return Value();
    case Node::Kind::kBool: return Value(node.boolean);
    case Node::Kind::kNumber: return Value(Raw{std::string(node.raw)});
    case Node::Kind::kString: return Value(node.text);
    case Node::Kind::kArray: {
      Array a;
      a.reserve(node.items.size());
      for (const Node& item : node.items) a.push_back(toValue(item));
      return Value(std::move(a));
    }
    case Node::Kind::kObject: {
      Record r;
      r.members.reserve(node.members.size());
      for (const auto& [name, value] : node.members) r.add(name, toValue(value));
      return Value(std::move(r));
    }
  }
  return Value();
}

}  // namespace json
