#include <charconv>
#include <cstdint>
#include <string>

#include "json/messages.h"
#include "json/reader.h"

namespace json {
namespace {

// Lower-cases ASCII letters, and maps U+017F LONG S to 's' and U+212A KELVIN SIGN to 'k', the
// two non-ASCII characters that fold to an ASCII letter. Returns the number of bytes consumed
// from s[i], and the folded byte in `out` (0 when the character folds to no ASCII byte).
std::size_t foldAt(std::string_view s, std::size_t i, unsigned char& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
    return 1;
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    out = 's';
    return 2;
  }
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    out = 'k';
    return 3;
  }
  out = 0;
  return 1;
}

// Whether member name `name` matches field name `field` exactly or without regard to case.
bool nameMatches(std::string_view name, std::string_view field) {
  if (name == field) return true;
  if (name.size() < field.size()) return false;
  std::size_t i = 0;
  for (const char fc : field) {
    if (i >= name.size()) return false;
    unsigned char folded = 0;
    unsigned char want = 0;
    i += foldAt(name, i, folded);
    foldAt(std::string_view(&fc, 1), 0, want);
    if (folded == 0 || folded != want) return false;
  }
  return i == name.size();
}

}  // namespace

core::Result<ObjectReader> ObjectReader::of(const Node& node) {
  if (node.kind == Node::Kind::kNull) return ObjectReader(nullptr);
  if (node.kind != Node::Kind::kObject) return core::errorfv(kErrNotObject, kindName(node.kind));
  return ObjectReader(&node);
}

template <class Apply>
void ObjectReader::forEachMatch(std::string_view name, Apply&& apply) {
  if (node_ == nullptr) return;
  for (const auto& [memberName, value] : node_->members) {
    if (nameMatches(memberName, name)) apply(value);
  }
}

void ObjectReader::text(std::string_view name, std::string& out) {
  forEachMatch(name, [&](const Node& v) {
    if (v.kind == Node::Kind::kString)
      out = v.text;
    else if (v.kind != Node::Kind::kNull)
      record(core::errorfv(kErrFieldType, kindName(v.kind), "text", name).error());
  });
}

void ObjectReader::integer(std::string_view name, std::int64_t& out) {
  forEachMatch(name, [&](const Node& v) {
    if (v.kind == Node::Kind::kNull) return;
    if (v.kind != Node::Kind::kNumber) {
      record(core::errorfv(kErrFieldType, kindName(v.kind), "integer", name).error());
      return;
    }
    std::int64_t parsed = 0;
    const char* first = v.raw.data();
    const char* last = first + v.raw.size();
    const auto r = std::from_chars(first, last, parsed);
    if (r.ec != std::errc() || r.ptr != last) {
      // A fraction, an exponent, or out of the int64 range. Long literals are cut in the text.
      std::string shown(v.raw.substr(0, 40));
      if (v.raw.size() > 40) shown += "...";
      record(core::errorfv(kErrIntegerField, shown, name).error());
      return;
    }
    out = parsed;
  });
}

void ObjectReader::boolean(std::string_view name, bool& out) {
  forEachMatch(name, [&](const Node& v) {
    if (v.kind == Node::Kind::kBool)
      out = v.boolean;
    else if (v.kind != Node::Kind::kNull)
      record(core::errorfv(kErrFieldType, kindName(v.kind), "boolean", name).error());
  });
}

void ObjectReader::raw(std::string_view name, std::string& out) {
  forEachMatch(name, [&](const Node& v) { out.assign(v.raw); });
}

const Node* ObjectReader::member(std::string_view name) const {
  if (node_ == nullptr) return nullptr;
  const Node* found = nullptr;
  for (const auto& [memberName, value] : node_->members) {
    if (nameMatches(memberName, name)) found = &value;
  }
  return found != nullptr && found->kind == Node::Kind::kNull ? nullptr : found;
}

void ObjectReader::record(core::Error e) {
  if (!firstFailure_) firstFailure_.emplace(std::move(e));
}

void ObjectReader::fail(core::Error e) { record(std::move(e)); }

void ObjectReader::failType(std::string_view name, std::string_view fieldKind, const Node& value) {
  record(core::errorfv(kErrFieldType, kindName(value.kind), fieldKind, name).error());
}

core::Status ObjectReader::status() const {
  if (!firstFailure_) return core::ok();
  return std::unexpected(*firstFailure_);
}

}  // namespace json
