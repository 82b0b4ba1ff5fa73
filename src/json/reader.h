// The JSON decoder for everything read from outside: request bodies, tool parameters, envelope
// and packet texts.
//
// parse() checks the whole text (exactly one value, white space around it allowed) and builds a
// tree whose nodes keep the source bytes of their value (for raw fields). ObjectReader then fills
// record fields under the wire rules:
//   - a member name matches a field name exactly or, failing that, without regard to letter case;
//     other members are ignored; a member given twice counts with its last value;
//   - null leaves a field empty; a top-level null is an object with no members;
//   - a member of a type that does not fit its field is a failure, but every fitting member is
//     still filled (callers that ignore failures use the partly filled record);
//   - integer fields take only integer literals (no fraction or exponent) within int64;
//   - inside strings the escapes are decoded and invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "json/value.h"

namespace json {

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Declared here and defaulted where Node is complete: a Node holds vectors of itself, and
  // implicit members would make some compilers instantiate them while Node is still incomplete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::kNull;
  bool boolean = false;  // kBool
  std::string_view raw;  // the value's bytes in the parsed text
  std::string text;  // decoded string (kString)
  std::vector<Node> items;  // kArray
  std::vector<std::pair<std::string, Node>> members;  // kObject, in source order, names decoded
};

// Parses `text` as exactly one JSON value. The nodes view into `text`, which must outlive them.
// Arrays and objects nest at most kMaxDepth (json/messages.h) deep. Fails with one of the
// kErr texts of json/messages.h for parse().
[[nodiscard]] core::Result<Node> parse(std::string_view text);

// "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(Node::Kind kind);

// The parsed value as a Value that encodes to the same JSON: objects become records (members in
// source order, repeated names kept), numbers raw text.
Value toValue(const Node& node);

// Reads the members of one object node into fields. Each getter leaves its field unchanged when
// the member is absent or null, fills it when the type fits, and otherwise records a failure.
class ObjectReader {
 public:
  // Fails unless `node` is an object or null (kErrNotObject).
  [[nodiscard]] static core::Result<ObjectReader> of(const Node& node);

  // Member names match field names exactly or with ASCII letters folded (U+017F LONG S counts as
  // s and U+212A KELVIN SIGN as k). Every matching member is applied in source order, so the last
  // one given decides; a null member changes nothing. A member of another JSON type records
  // kErrFieldType ("json: cannot decode number into text field \"text\""), and integer fields
  // record kErrIntegerField for fractions, exponents and values outside int64.
  void text(std::string_view name, std::string& out);
  void integer(std::string_view name, std::int64_t& out);
  void boolean(std::string_view name, bool& out);
  // The member's source bytes, undecoded ("null" for a null member); unchanged when absent.
  void raw(std::string_view name, std::string& out);
  // The last matching member's node, for nested records and lists; nullptr when absent or null.
  const Node* member(std::string_view name) const;
  // Records a failure found by the caller (a nested record of the wrong type, say).
  void fail(core::Error e);
  // Records kErrFieldType for `value` found in field `name` that holds a `fieldKind` ("record",
  // "list").
  void failType(std::string_view name, std::string_view fieldKind, const Node& value);

  // The first failure recorded, or success.
  [[nodiscard]] core::Status status() const;

 private:
  explicit ObjectReader(const Node* node) : node_(node) {}
  // Calls apply(value) for every member matching `name`, in source order, so that the last one
  // given decides.
  template <class Apply>
  void forEachMatch(std::string_view name, Apply&& apply);
  void record(core::Error e);

  const Node* node_;  // nullptr for a top-level null
  std::optional<core::Error> firstFailure_;
};

}  // namespace json
