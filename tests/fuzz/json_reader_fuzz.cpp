// fuzz-target-deps: vwa_json
// Reads arbitrary bytes as a request body would be read, and checks that what is accepted writes
// back to text that reads as the same value, and that the writer quotes any bytes readably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

namespace {

bool sameValue(const json::Node& a, const json::Node& b) {
  using K = json::Node::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::kNull: return true;
    case K::kBool: return a.boolean == b.boolean;
    case K::kNumber: return a.raw == b.raw;
    case K::kString: return a.text == b.text;
    case K::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!sameValue(a.items[i], b.items[i])) return false;
      return true;
    case K::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first || !sameValue(a.members[i].second, b.members[i].second))
          return false;
      return true;
  }
  return false;
}

// Texts of this size are counted before their containers are built; a miscount would show as
// spare capacity. Shorter texts grow their containers instead, so they are padded to it.
constexpr std::size_t kCountedSize = 8192;

bool sizedExactly(const json::Node& n) {
  if (n.items.capacity() != n.items.size() || n.members.capacity() != n.members.size()) return false;
  for (const json::Node& item : n.items)
    if (!sizedExactly(item)) return false;
  for (const auto& member : n.members)
    if (!sizedExactly(member.second)) return false;
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes, quoted, read back as one string.
  std::string quoted;
  json::appendQuoted(quoted, text);
  const auto q = json::parse(quoted);
  check(q.has_value() && q->kind == json::Node::Kind::kString);

  const auto root = json::parse(text);
  if (!root) return 0;
  std::string padded(text);
  if (padded.size() < kCountedSize) padded.resize(kCountedSize, ' ');
  const auto counted = json::parse(padded);
  check(counted.has_value() && sameValue(*root, *counted) && sizedExactly(*counted));

  const std::string written = json::encode(json::toValue(*root));
  const auto again = json::parse(written);
  check(again.has_value() && sameValue(*root, *again));
  check(json::encode(json::toValue(*again)) == written);

  std::string compact;
  json::appendCompactRaw(compact, root->raw);
  const auto fromCompact = json::parse(compact);
  check(fromCompact.has_value() && sameValue(*root, *fromCompact));

  if (auto reader = json::ObjectReader::of(*root)) {
    std::string s;
    std::int64_t n = 0;
    bool b = false;
    std::string raw;
    reader->text("text", s);
    reader->integer("id", n);
    reader->boolean("stream", b);
    reader->raw("params", raw);
    (void)reader->member("messages");
    (void)reader->status();
  }
  return 0;
}
