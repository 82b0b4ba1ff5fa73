// The JSON values this service builds: key/value objects (written in ascending byte order of
// their keys), records (written in declared order), lists, texts, integers, booleans, null, and
// raw JSON text carried through undecoded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/raw.h"

namespace json {

class Value;

// Key/value object: members are written in ascending byte order of the keys, whatever order they
// were added in (std::string compares bytes as unsigned char).
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// Record: members in declared order. Builders leave out omitted-when-empty members themselves
// (see Record::addOmitEmpty).
struct Record {
  std::vector<std::pair<std::string, Value>> members;

  Record& add(std::string name, Value value);
  // Adds the text member unless `text` is empty.
  Record& addOmitEmpty(std::string name, std::string text);
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::string, Raw, Array, Object, Record>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Raw r) : v_(std::move(r)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Record r) : v_(std::move(r)) {}

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

inline Record& Record::add(std::string name, Value value) {
  members.emplace_back(std::move(name), std::move(value));
  return *this;
}

inline Record& Record::addOmitEmpty(std::string name, std::string text) {
  if (!text.empty()) members.emplace_back(std::move(name), Value(std::move(text)));
  return *this;
}

}  // namespace json
