// fuzz-target-deps: vwa_json
// Reads arbitrary bytes as a request body would be read, and checks that what is accepted writes
// back to text that reads as the same value, that the writer quotes any bytes readably, and that
// the field decoder (which skips what it ignores) judges the text exactly as the tree reader
// does: the same syntax faults, the same text for a field read either way.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/object_reader.h"
#include "json/reader.h"
#include "json/writer.h"
// The fuzz targets see src/ only; the tree comparison is the unit tests' own.
#include "../unit/json/node_equal.h"

namespace {

using json::testutil::sameValue;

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

// The field decoder judges every text as the tree reader does: the same syntax fault, objects and
// null as records and nothing else, and a text field read the same either way.
void checkDecoders(std::string_view text, const core::Result<json::Node>& root) {
  std::string t;
  std::int64_t n = 0;
  bool b = false;
  json::RawView raw;
  std::string nestedText;
  auto nested = [&nestedText](json::Cursor& c) {
    json::ObjectReader inner;
    inner.text("text", nestedText);
    (void)inner.readFrom(c);
    return inner.status();
  };
  json::ObjectReader reader;
  reader.text("text", t);
  reader.integer("id", n);
  reader.boolean("stream", b);
  reader.raw("params", raw);
  reader.value("messages", nested);
  const core::Status withFields = json::decode(text, reader);
  json::ObjectReader none;
  const core::Status noFields = json::decode(text, none);
  if (!root) {
    check(!withFields && withFields.error().text() == root.error().text());
    check(!noFields && noFields.error().text() == root.error().text());
    return;
  }
  check(noFields.has_value() == (root->kind == json::Kind::kObject || root->kind == json::Kind::kNull));
  // "text" folds only to its ASCII case variants; with none of them, the last member named
  // exactly "text" that holds a string gives the field.
  const json::Node* last = nullptr;
  for (const auto& [name, value] : root->members) {
    if (name != "text" && name.size() == 4 && strncasecmp(name.c_str(), "text", 4) == 0) return;
    if (name == "text" && value.kind == json::Kind::kString) last = &value;
  }
  if (last != nullptr) check(t == last->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes, quoted, read back as one string.
  std::string quoted;
  json::appendQuoted(quoted, text);
  const auto q = json::decodeTree(quoted);
  check(q.has_value() && q->kind == json::Node::Kind::kString);

  const auto root = json::decodeTree(text);
  checkDecoders(text, root);
  if (!root) return 0;
  std::string padded(text);
  if (padded.size() < kCountedSize) padded.resize(kCountedSize, ' ');
  const auto counted = json::decodeTree(padded);
  check(counted.has_value() && sameValue(*root, *counted) && sizedExactly(*counted));

  const std::string written = json::encode(json::toValue(*root));
  const auto again = json::decodeTree(written);
  check(again.has_value() && sameValue(*root, *again));
  check(json::encode(json::toValue(*again)) == written);

  std::string compact;
  json::appendCompactRaw(compact, root->raw);
  const auto fromCompact = json::decodeTree(compact);
  check(fromCompact.has_value() && sameValue(*root, *fromCompact));

  return 0;
}
