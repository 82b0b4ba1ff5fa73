#include "json/object_reader.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "json/messages.h"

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

unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether member name `name` matches field name `field` without regard to case, once the exact
// comparison has failed. Every character of the field takes one to three bytes of the name.
bool foldedMatch(std::string_view name, std::string_view field) {
  if (name.size() < field.size() || name.size() > 3 * field.size()) return false;
  std::size_t i = 0;
  for (const char fc : field) {
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    unsigned char folded = 0;
    if (c < 0x80) {
      folded = lowerAscii(c);
      ++i;
    } else {
      i += foldAt(name, i, folded);
    }
    if (folded == 0 || folded != lowerAscii(static_cast<unsigned char>(fc))) return false;
  }
  return i == name.size();
}

}  // namespace

ObjectReader::Field& ObjectReader::add(std::string_view name, Type type, void* out) {
  // More fields than a reader holds is a programming error in a decoder, found by its tests.
  if (count_ >= kMaxFields) std::abort();
  Field& f = fields_[count_++];
  f = Field{name, type, out, nullptr};
  return f;
}

void ObjectReader::recordFailure(std::size_t index, core::Error failure) {
  if (failure_ && failureField_ <= index) return;
  failure_ = std::move(failure);
  failureField_ = index;
}

void ObjectReader::text(std::string_view name, std::string& out) { add(name, Type::kText, &out); }
void ObjectReader::integer(std::string_view name, std::int64_t& out) { add(name, Type::kInteger, &out); }
void ObjectReader::boolean(std::string_view name, bool& out) { add(name, Type::kBoolean, &out); }
void ObjectReader::raw(std::string_view name, RawView& out) { add(name, Type::kRaw, &out); }

ObjectReader::Field* ObjectReader::find(std::string_view memberName) {
  for (std::size_t k = 0; k < count_; ++k)
    if (fields_[k].name == memberName) return &fields_[k];
  for (std::size_t k = 0; k < count_; ++k)
    if (foldedMatch(memberName, fields_[k].name)) return &fields_[k];
  return nullptr;
}

namespace {

std::optional<core::Error> typeFailure(Kind kind, std::string_view fieldKind, std::string_view name) {
  return core::errorfv(kErrFieldType, kindName(kind), fieldKind, name).error();
}

}  // namespace

bool ObjectReader::readMember(Field& f, Cursor& cursor) {
  const Kind kind = cursor.peek();
  std::optional<core::Error> failure;
  switch (f.type) {
    case Type::kText:
      if (kind == Kind::kString) return cursor.readString(*static_cast<std::string*>(f.out));
      if (kind != Kind::kNull) failure = typeFailure(kind, "text", f.name);
      if (!cursor.skipValue()) return false;
      break;
    case Type::kBoolean:
      if (kind == Kind::kBool) return cursor.readBool(*static_cast<bool*>(f.out));
      if (kind != Kind::kNull) failure = typeFailure(kind, "boolean", f.name);
      if (!cursor.skipValue()) return false;
      break;
    case Type::kInteger: {
      if (kind != Kind::kNumber) {
        if (kind != Kind::kNull) failure = typeFailure(kind, "integer", f.name);
        if (!cursor.skipValue()) return false;
        break;
      }
      std::string_view literal;
      if (!cursor.readNumber(literal)) return false;
      std::int64_t parsed = 0;
      const char* last = literal.data() + literal.size();
      const auto r = std::from_chars(literal.data(), last, parsed);
      if (r.ec == std::errc() && r.ptr == last) {
        *static_cast<std::int64_t*>(f.out) = parsed;
        break;
      }
      // A fraction, an exponent, or out of the int64 range. Long literals are cut in the text.
      std::string shown(literal.substr(0, 40));
      if (literal.size() > 40) shown += "...";
      failure = core::errorfv(kErrIntegerField, shown, f.name).error();
      break;
    }
    case Type::kRaw:
      if (!cursor.readRaw(*static_cast<RawView*>(f.out))) return false;
      break;
    case Type::kValue: {
      core::Status st = f.read(f.out, cursor);
      if (cursor.failed()) return false;
      if (!st) failure = std::move(st).error();
      break;
    }
  }
  if (failure) recordFailure(static_cast<std::size_t>(&f - fields_.data()), std::move(*failure));
  return true;
}

bool ObjectReader::readFrom(Cursor& cursor) {
  const Kind kind = cursor.peek();
  if (kind == Kind::kObject) {
    return cursor.readObject([&](std::string_view name) {
      Field* f = find(name);
      return f != nullptr ? readMember(*f, cursor) : cursor.skipValue();
    });
  }
  if (!cursor.skipValue()) return false;
  if (kind != Kind::kNull) notObject_ = core::errorfv(kErrNotObject, kindName(kind)).error();
  return true;
}

core::Status ObjectReader::status() const {
  if (notObject_) return std::unexpected(*notObject_);
  if (failure_) return std::unexpected(*failure_);
  return core::ok();
}

core::Status decode(std::string_view text, ObjectReader& reader) {
  Cursor cursor(text);
  if (!cursor.skipSpace()) return core::fail(std::string(kErrEmptyText));
  if (!reader.readFrom(cursor) || !cursor.atEndOfDocument()) return std::unexpected(cursor.error());
  return reader.status();
}

}  // namespace json
