// The JSON tree: decodeTree() reads a whole text into nodes that keep the source bytes of their
// values. Request bodies, tool parameters, envelopes and packets are not read this way: their
// decoders read fields straight from the text with json::ObjectReader (json/object_reader.h) and
// build nothing for the members they ignore. The tree is for tools and tests that need a whole
// document, such as the fuzz target that checks the decoders against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "json/cursor.h"
#include "json/value.h"

namespace json {

struct Node {
  using Kind = json::Kind;

  // Declared here and defaulted where Node is complete: a Node holds vectors of itself, and
  // implicit members would make some compilers instantiate them while Node is still incomplete.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::kNull;
  bool boolean = false;                               // kBool
  RawView raw;                                        // the value's bytes in the parsed text
  std::string text;                                   // decoded string (kString)
  std::vector<Node> items;                            // kArray
  std::vector<std::pair<std::string, Node>> members;  // kObject, in source order, names decoded
};

// Parses `text` as exactly one JSON value. The nodes view into `text`, which must outlive them.
// Arrays and objects nest at most kMaxDepth (json/messages.h) deep. Fails with one of the
// kErr texts of json/messages.h for decodeTree().
[[nodiscard]] core::Result<Node> decodeTree(std::string_view text);

// The parsed value as a Value that encodes to the same JSON: objects become records (members in
// source order, repeated names kept), numbers raw text.
Value toValue(const Node& node);

}  // namespace json
