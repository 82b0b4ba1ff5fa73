#include "json/reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "json/messages.h"
#include "json/scan.h"

namespace json {
namespace {

using internal::isSpace;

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

// Recursive descent over the cursor's reads; the recursion is bounded by the cursor's depth
// limit.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), c_(text) {}

  core::Result<Node> parseDocument() {
    if (!c_.skipSpace()) return core::fail(std::string(kErrEmptyText));
    // Short texts (request bodies of a few members) are cheaper to build with vectors that
    // grow than to scan twice.
    if (text_.size() >= kCountFromSize) counts_ = countElements(text_);
    Node root;
    if (!parseValue(root) || !c_.atEndOfDocument()) return std::unexpected(c_.error());
    return root;
  }

 private:
  // REQUIRES: no white space at the cursor.
  bool parseValue(Node& node) {
    const std::size_t start = c_.offset();
    node.kind = c_.peek();
    bool ok = false;
    switch (node.kind) {
      case Kind::kObject: ok = parseObject(node); break;
      case Kind::kArray: ok = parseArray(node); break;
      case Kind::kString: ok = c_.readString(node.text); break;
      case Kind::kBool: ok = c_.readBool(node.boolean); break;
      case Kind::kNull: ok = c_.readNull(); break;
      case Kind::kNumber: {
        std::string_view number;
        ok = c_.readNumber(number);
      }
    }
    node.raw = c_.rawSince(start);
    return ok;
  }

  // The expected number of elements of the container that opens next.
  std::size_t expected() {
    // Uncounted (short) texts start each container with room for a few elements.
    const std::size_t n = counts_.empty() ? kUncountedRoom : nextCount_ < counts_.size() ? counts_[nextCount_] : 0;
    ++nextCount_;
    return n;
  }

  bool parseArray(Node& node) {
    node.items.reserve(expected());
    return c_.readArray([&] { return parseValue(node.items.emplace_back()); });
  }

  bool parseObject(Node& node) {
    node.members.reserve(expected());
    return c_.readObject([&](std::string_view name) {
      auto& member = node.members.emplace_back(std::string(name), Node());
      return parseValue(member.second);
    });
  }

  std::string_view text_;
  Cursor c_;
  std::vector<std::uint32_t> counts_;  // from countElements()
  std::size_t nextCount_ = 0;
};

}  // namespace

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

core::Result<Node> decodeTree(std::string_view text) { return Parser(text).parseDocument(); }

Value toValue(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return Value();
    case Node::Kind::kBool: return Value(node.boolean);
    case Node::Kind::kNumber: return Value(Raw(node.raw));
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
