// Deep comparison of parsed JSON trees for the round-trip tests.
#pragma once

#include <cstddef>

#include "json/reader.h"

namespace json::testutil {

// Same kind and same value; numbers compare by their source text, objects member by member in
// source order.
inline bool sameValue(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::kNull: return true;
    case Node::Kind::kBool: return a.boolean == b.boolean;
    case Node::Kind::kNumber: return a.raw == b.raw;
    case Node::Kind::kString: return a.text == b.text;
    case Node::Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!sameValue(a.items[i], b.items[i])) return false;
      return true;
    case Node::Kind::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first || !sameValue(a.members[i].second, b.members[i].second))
          return false;
      return true;
  }
  return false;
}

}  // namespace json::testutil
