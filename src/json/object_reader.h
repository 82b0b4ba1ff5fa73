// Reads JSON objects from outside (request bodies, tool parameters, envelopes, packets) straight
// into record fields, under the wire rules:
//   - a member name matches a field name exactly or, failing that, without regard to letter case
//     (ASCII letters folded; U+017F LONG S counts as s and U+212A KELVIN SIGN as k);
//   - members the record does not have are ignored: stepped over with a validating skip that
//     builds nothing;
//   - every occurrence of a member is judged, in source order: one of a type that does not fit
//     its field is a failure whichever occurrence it is, and the last fitting one gives the value
//     (for nested values, the last one read wins whole);
//   - null leaves a field unchanged; a top-level null is an object with no members;
//   - integer fields take only integer literals (no fraction or exponent) within int64;
//   - inside strings the escapes are decoded and invalid UTF-8 becomes U+FFFD.
// A failure does not stop the reading: every fitting member is still filled, for callers that use
// a partly filled record. The failure reported is the first one of the first field, in the order
// in which the fields were declared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/cursor.h"

namespace json {

class ObjectReader {
 public:
  // Fields, declared in the order that decides which failure is reported. Each target must
  // outlive the reading. At most kMaxFields per reader.
  static constexpr std::size_t kMaxFields = 8;

  // A text field. A member of another JSON type records kErrFieldType
  // ("json: cannot decode number into text field \"text\"").
  void text(std::string_view name, std::string& out);
  // An integer field; fractions, exponents and values outside int64 record kErrIntegerField.
  void integer(std::string_view name, std::int64_t& out);
  void boolean(std::string_view name, bool& out);
  // A raw field: the member's source bytes, undecoded ("null" for a null member), viewing the
  // text being read. Every JSON value fits.
  void raw(std::string_view name, RawView& out);
  // A nested value: read(cursor) is called with the cursor at every matching member's value, null
  // included; it must read exactly that value (Cursor::skipValue() if it wants nothing of it)
  // and returns a failure when the value does not fit.
  template <class Read>
  void value(std::string_view name, Read& read);

  // Reads the value at the cursor as this record: an object, or null (no members). A value of
  // any other kind is stepped over and recorded as kErrNotObject. Returns false only when the
  // text is malformed (the cursor tells why); the record's failures are in status().
  [[nodiscard]] bool readFrom(Cursor& cursor);

  // The failure to report, or success.
  [[nodiscard]] core::Status status() const;

 private:
  enum class Type { kText, kInteger, kBoolean, kRaw, kValue };
  // Set whole by add(); the slots past count_ are never read, so they start uninitialised.
  struct Field {
    std::string_view name;
    Type type;
    void* out;
    core::Status (*read)(void* out, Cursor& cursor);  // kValue
  };

  Field& add(std::string_view name, Type type, void* out);
  Field* find(std::string_view memberName);
  // Reads one member's value into `field`; false when the text is malformed.
  bool readMember(Field& field, Cursor& cursor);
  // Keeps `failure` of field `index` when it is the one to report: the first one of the first
  // field in declared order that has any.
  void recordFailure(std::size_t index, core::Error failure);

  std::array<Field, kMaxFields> fields_;
  std::size_t count_ = 0;
  std::optional<core::Error> failure_;  // the one to report of the fields'
  std::size_t failureField_ = 0;        // whose it is, when failure_ holds one
  std::optional<core::Error> notObject_;
};

// Reads `text`, which must hold exactly one JSON value with white space around it allowed, as the
// record of `reader`. A malformed text fails with the syntax fault (the kErr texts of
// json/messages.h) before any field failure is reported.
[[nodiscard]] core::Status decode(std::string_view text, ObjectReader& reader);

template <class Read>
void ObjectReader::value(std::string_view name, Read& read) {
  add(name, Type::kValue, &read).read = [](void* out, Cursor& cursor) -> core::Status {
    return (*static_cast<Read*>(out))(cursor);
  };
}

}  // namespace json
