/*
 * Checks how ObjectReader fills variables declared by name from the text of a JSON object, and
 * which error decode() returns. Cases about plain fields go through decodeFields, which binds one
 * field of four different kinds to a Fields record, decodes the body and hands back record and
 * status together, so a test can see what was written even when decoding failed. The sentinel
 * values in Fields show which members were left alone. The tests for folded letters and for nested
 * values declare readers of their own, the latter with a callable that reads from the cursor
 * itself.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/messages.h"
#include "json/object_reader.h"
#include "support/result_matchers.h"

namespace json {
namespace {

using ::testing::HasSubstr;

// A small record read the way callers read theirs.
struct Fields {
  // The sentinels differ from an empty string and from zero, so a field that was never written can
  // be told from one decoded as "" or 0. For flag that does not hold: an untouched flag looks like
  // a decoded false.
  std::string text = "unset";
  std::int64_t n = -7;
  bool flag = false;
  std::string id = "unset";
};

struct Decoded {
  Fields fields;
  core::Status status;
};

// Fields are bound by reference before decode() runs, so the record holds whatever was filled by
// the time the status comes back. The id arrives as a RawView and is copied into a string, which
// frees the result from the lifetime of the body.
Decoded decodeFields(std::string_view body) {
  Decoded d;
  RawView id;
  ObjectReader reader;
  reader.text("text", d.fields.text);
  reader.integer("n", d.fields.n);
  reader.boolean("flag", d.fields.flag);
  reader.raw("id", id);
  d.status = decode(body, reader);
  // A null data pointer means that no id member was read, and "unset" stays. A JSON null is
  // different: it yields the four bytes null.
  if (id.text().data() != nullptr) d.fields.id = id.text();
  return d;
}

struct MatchCase {
  std::string_view name;
  std::string_view body;
  std::string_view wantText;
};

const MatchCase kMatches[] = {
    {"exact", R"({"text":"a"})", "a"},
    {"other case", R"({"TEXT":"a"})", "a"},
    {"mixed case", R"({"tExT":"a"})", "a"},
    {"last wins, exact first", R"({"text":"a","TEXT":"b"})", "b"},
    {"last wins, folded first", R"({"TEXT":"b","text":"a"})", "a"},
    {"repeated exact", R"({"text":"a","x":1,"text":"c"})", "c"},
    {"null after a value keeps it", R"({"text":"a","text":null})", "a"},
    {"longer name does not match", R"({"texts":"a","tex":"b"," text":"c"})", "unset"},
    {"other non-ascii does not match", R"({"t\u00e9xt":"a","te\u00d7t":"b"})", "unset"},
    {"null member", R"({"text":null})", "unset"},
    {"escaped name", R"({"t\u0065xt":"e"})", "e"},
};

TEST(ObjectReaderTest, MatchesMemberNamesExactlyOrWithoutCase) {
  for (const MatchCase& c : kMatches) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodeFields(c.body);
    // Members that match no declared field are ignored and do not fail the decode.
    EXPECT_THAT(d.status, IsOk());
    EXPECT_EQ(d.fields.text, c.wantText);
  }
}

// U+017F LONG S folds to s and U+212A KELVIN SIGN to k, as in the common case folding.
TEST(ObjectReaderTest, LongSAndKelvinSignFoldToAscii) {
  std::string sig;
  std::string s;
  std::string kind;
  ObjectReader r;
  r.text("sig", sig);
  // The declared name is upper case here, so the declared side has to fold as well as the member
  // name.
  r.text("S", s);
  r.text("kind", kind);
  ASSERT_THAT(decode(R"({"\u017Fig":"a","\u017F":"b","\u212Aind":"c"})", r), IsOk());
  std::string upper;
  ObjectReader r2;
  r2.text("SIG", upper);
  ASSERT_THAT(decode(R"({"\u017Fig":"a"})", r2), IsOk());
  EXPECT_EQ(kind, "c");
  EXPECT_EQ(sig, "a");
  EXPECT_EQ(s, "b");
  EXPECT_EQ(upper, "a");
}

TEST(ObjectReaderTest, WrongTypeFailsButFittingMembersAreFilled) {
  const Decoded d = decodeFields(R"({"text":1,"n":2,"flag":true,"id":{"k" : 1}})");
  EXPECT_THAT(d.status, HasErrorText(R"(json: cannot decode number into text field "text")"));
  EXPECT_EQ(d.fields.text, "unset");
  EXPECT_EQ(d.fields.n, 2);
  EXPECT_TRUE(d.fields.flag);
  // The space before the colon survives because a raw field is not reformatted.
  EXPECT_EQ(d.fields.id, R"({"k" : 1})");
}

struct TypeCase {
  std::string_view body;
  std::string_view wantError;
};

const TypeCase kTypeMismatches[] = {
    {R"({"text":[]})", R"(json: cannot decode array into text field "text")"},
    {R"({"text":{}})", R"(json: cannot decode object into text field "text")"},
    {R"({"text":false})", R"(json: cannot decode bool into text field "text")"},
    {R"({"n":"1"})", R"(json: cannot decode string into integer field "n")"},
    {R"({"flag":"true"})", R"(json: cannot decode string into boolean field "flag")"},
    {R"({"flag":1})", R"(json: cannot decode number into boolean field "flag")"},
    // The first failure is reported, later ones do not replace it.
    {R"({"text":1,"n":"x"})", R"(json: cannot decode number into text field "text")"},
    // A mismatch earlier in the text still fails when a fitting duplicate follows.
    {R"({"text":1,"text":"a"})", R"(json: cannot decode number into text field "text")"},
};

TEST(ObjectReaderTest, ReportsTheFirstTypeMismatch) {
  for (const TypeCase& c : kTypeMismatches) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(decodeFields(c.body).status, HasErrorText(std::string(c.wantError)));
  }
}

// When ok is false, want is not looked at; the test expects the sentinel instead.
struct IntegerCase {
  std::string_view literal;
  bool ok;
  std::int64_t want;
};

// The limits of int64 are accepted and one step past either is not. The form of the literal
// counts, not its value: 1e2 is a whole number, 100, and still fails.
const IntegerCase kIntegers[] = {
    {"0", true, 0},
    {"-0", true, 0},
    {"42", true, 42},
    {"9223372036854775807", true, INT64_MAX},
    {"-9223372036854775808", true, INT64_MIN},
    {"9223372036854775808", false, 0},
    {"-9223372036854775809", false, 0},
    {"1.0", false, 0},
    {"1e2", false, 0},
    {"1E+2", false, 0},
    {"-0.0", false, 0},
};

TEST(ObjectReaderTest, IntegersAreIntegerLiteralsWithinInt64) {
  for (const IntegerCase& c : kIntegers) {
    SCOPED_TRACE(c.literal);
    const Decoded d = decodeFields(R"({"n":)" + std::string(c.literal) + "}");
    if (c.ok) {
      EXPECT_THAT(d.status, IsOk());
      EXPECT_EQ(d.fields.n, c.want);
    } else {
      EXPECT_THAT(d.status,
                  HasErrorText("json: cannot decode number " + std::string(c.literal) + R"( into integer field "n")"));
      // A rejected literal leaves the field as it was, neither clamped nor partly converted.
      EXPECT_EQ(d.fields.n, -7);
    }
  }
}

TEST(ObjectReaderTest, TopLevelNullHasNoMembers) {
  const Decoded d = decodeFields(" null ");
  EXPECT_THAT(d.status, IsOk());
  EXPECT_EQ(d.fields.text, "unset");
  EXPECT_EQ(d.fields.id, "unset");
  EXPECT_EQ(d.fields.n, -7);
}

TEST(ObjectReaderTest, OnlyObjectsAndNullAreRecords) {
  for (const std::string_view body : {"[]", "\"x\"", "1", "true"}) {
    SCOPED_TRACE(body);
    EXPECT_THAT(decodeFields(body).status, HasErrorText(HasSubstr("into an object")));
  }
}

TEST(ObjectReaderTest, RawKeepsSourceBytes) {
  EXPECT_EQ(decodeFields(R"({"id":7})").fields.id, "7");
  EXPECT_EQ(decodeFields(R"({"id":"7"})").fields.id, R"("7")");
  EXPECT_EQ(decodeFields("{\"id\" :\n { \"a\" : [1, \"\\u003c\"] } }").fields.id, "{ \"a\" : [1, \"\\u003c\"] }");
  EXPECT_EQ(decodeFields(R"({"id":null})").fields.id, "null");
  EXPECT_EQ(decodeFields(R"({"ID":1,"id":2})").fields.id, "2");
  EXPECT_EQ(decodeFields(R"({"x":1})").fields.id, "unset");
}

// A nested value is read by its caller at the cursor, once per occurrence; its failures count
// like a field's, and a syntax fault anywhere wins over every field failure.
TEST(ObjectReaderTest, NestedValuesAreReadAtTheCursor) {
  struct Seen {
    std::vector<std::string> texts;
    core::Status operator()(Cursor& c) {
      // The value has to be consumed on this path too. Skipping it moves the cursor past, say, the
      // 5 in {"payload":5,...}, so the outer reader can go on with the next member.
      if (c.peek() != Kind::kObject) {
        (void)c.skipValue();
        return core::fail("list: want an object");
      }
      std::string text;
      ObjectReader inner;
      inner.text("text", text);
      // A failed read adds no field error here; a wrong type inside the nested object comes back
      // through inner.status() below.
      if (!inner.readFrom(c)) return core::ok();
      texts.push_back(text);
      return inner.status();
    }
  };
  {
    Seen seen;
    std::string flag = "unset";
    ObjectReader r;
    r.value("payload", seen);
    r.text("flag", flag);
    // PAYLOAD folds to the declared name, so the callable runs twice and appends to the same
    // object, giving "a" and then "b".
    EXPECT_THAT(decode(R"({"payload":{"text":"a","x":[{}]},"PAYLOAD":{"text":"b"},"flag":"f"})", r), IsOk());
    EXPECT_THAT(seen.texts, testing::ElementsAre("a", "b"));
    EXPECT_EQ(flag, "f");
  }
  {
    // The first failure of the first declared field is reported, whatever the source order.
    Seen seen;
    std::string flag;
    ObjectReader r;
    r.value("payload", seen);
    r.text("flag", flag);
    // Flag fails first in the text, but payload was declared first, so its error is the one
    // reported.
    EXPECT_THAT(decode(R"({"flag":1,"payload":{"text":2}})", r),
                HasErrorText(R"(json: cannot decode number into text field "text")"));
  }
  {
    // A wrong-typed occurrence fails even when a fitting one follows; a syntax fault wins.
    Seen seen;
    ObjectReader r;
    r.value("payload", seen);
    EXPECT_THAT(decode(R"({"payload":5,"payload":{"text":"a"}})", r), HasErrorText("list: want an object"));
    // The failed first occurrence does not stop the second from being read.
    EXPECT_THAT(seen.texts, testing::ElementsAre("a"));
    ObjectReader again;
    again.value("payload", seen);
    EXPECT_THAT(decode(R"({"payload":5,"x":tru})", again), HasErrorText(HasSubstr("invalid character '}'")));
  }
}

}  // namespace
}  // namespace json
