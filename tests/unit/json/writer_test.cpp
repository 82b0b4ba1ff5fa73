/*
 * Pins the exact bytes the JSON code writes, in four parts: quoting of text, encode() on built
 * values, compaction of raw JSON, and the streaming Writer. Tables of input and expected text
 * drive the quoting and raw cases, and each case goes through more than one entry point so that
 * they cannot drift apart. The Writer is compared with encode() on an equal value and then with a
 * literal, so a mistake shared by both would still show.
 */
#include "json/writer.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace json {
namespace {

// Starts from an empty string, so the result is just what appendQuoted adds, surrounding quotes
// included.
std::string quoted(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

struct QuoteCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;  // without the surrounding quotes
};

constexpr QuoteCase kQuoteCases[] = {
    {"plain ascii and slash", "a b/c", "a b/c"},
    {"html characters", "<b>&amp;", R"(\u003cb\u003e\u0026amp;)"},
    {"quote and backslash", R"(say "hi" \o/)", R"(say \"hi\" \\o/)"},
    {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"line feed and tab", "a\nb\tc", R"(a\nb\tc)"},
    {"other control bytes", std::string_view("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
    {"DEL is not escaped", "\x7f", "\x7f"},
    {"chinese as bytes", "中文：你好，世界", "中文：你好，世界"},
    {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"line and paragraph separators",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     R"(a\u2028b\u2029)"},
    {"other E2 80 characters kept", "\xE2\x80\x94", "\xE2\x80\x94"},
    {"lone 0xFF",
     "a\xFF"
     "b",
     R"(a\ufffdb)"},
    {"lone continuation byte", "\x80", R"(\ufffd)"},
    {"overlong slash", "\xC0\xAF", R"(\ufffd\ufffd)"},
    {"overlong three bytes", "\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},
    {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"F5 lead byte", "\xF5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"truncated at end", "\xE4\xB8", R"(\ufffd\ufffd)"},
    {"truncated before ascii",
     "\xE4\xB8"
     "a",
     R"(\ufffd\ufffda)"},
    {"truncated then valid", "\xE4\xE4\xB8\xAD", "\\ufffd\xE4\xB8\xAD"},
};

TEST(AppendQuotedTest, EscapesExactlyTheListedBytes) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.in), "\"" + std::string(c.want) + "\"");
    // A text written behind a fixed prefix is escaped the same.
    std::string out;
    // Prefix and text share one pair of quotes, so the expected string opens its quote before the
    // prefix and closes it after the text.
    Writer(out).string(Key("echo: "), c.in);
    EXPECT_EQ(out, "\"echo: " + std::string(c.want) + "\"");
  }
}

TEST(AppendQuotedTest, AppendsToWhatIsThere) {
  std::string out = "x:";
  appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x:"\u003c")");
}

TEST(EncodeTest, ScalarsAndLists) {
  EXPECT_EQ(encode(Value()), "null");
  EXPECT_EQ(encode(true), "true");
  EXPECT_EQ(encode(false), "false");
  EXPECT_EQ(encode(0), "0");
  EXPECT_EQ(encode(-42), "-42");
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  // The minimum has no positive counterpart in 64 bits, so code that negates first and prints the
  // digits afterwards would overflow here.
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // A string literal converts to bool more readily than to a class type, so this guards against
  // text being encoded as true.
  EXPECT_EQ(encode(""), R"("")");
  EXPECT_EQ(encode(Array{}), "[]");
  EXPECT_EQ(encode(Object{}), "{}");
  EXPECT_EQ(encode(Record{}), "{}");
  EXPECT_EQ(encode(Array{1, "a", nullptr, Array{}, true}), R"([1,"a",null,[],true])");
}

// Bytes compare as unsigned: the key starting with C3 comes after "~" (7E), where a signed
// comparison would put it ahead of the letters. The empty key comes first, and "a" comes before
// the longer "ab".
TEST(EncodeTest, ObjectKeysInAscendingByteOrder) {
  const Object o{{"b", 1}, {"\xC3\xA9t\xC3\xA9", 2}, {"ab", 3}, {"a", 4}, {"B", 5}, {"A", 6}, {"", 7}, {"~", 8}};
  EXPECT_EQ(encode(o), "{\"\":7,\"A\":6,\"B\":5,\"a\":4,\"ab\":3,\"b\":1,\"~\":8,\"\xC3\xA9t\xC3\xA9\":2}");
}

// Only addOmitEmpty drops an empty text; add writes it as "". Declared order holds for the record
// alone: the Object nested in it is still sorted, so y, x comes out as x, y.
TEST(EncodeTest, RecordsKeepDeclaredOrderAndOmitEmptyTexts) {
  Record r;
  r.add("z", 1).addOmitEmpty("skipped", "").addOmitEmpty("kept", "k").add("a", Object{{"y", 1}, {"x", 2}});
  r.add("empty", "");
  EXPECT_EQ(encode(r), R"({"z":1,"kept":"k","a":{"x":2,"y":1},"empty":""})");
}

struct RawCase {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

constexpr RawCase kRawCases[] = {
    {"empty is null", "", "null"},
    {"number", "7", "7"},
    {"negative fraction", " -1.5e+3 ", "-1.5e+3"},
    {"string", R"("abc")", R"("abc")"},
    {"literal", "true", "true"},
    {"object over lines", "{\n  \"a\" : 1,\r\n\t\"b\" : [ 1 , 2 , { } , [ ] ]\n}\n", R"({"a":1,"b":[1,2,{},[]]})"},
    {"white space inside strings kept", R"({ "a b" : " x  y " })", R"({"a b":" x  y "})"},
    {"html characters in strings", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
    {"separators in strings", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
    {"escapes kept as written", R"(["\u003C\"x\" \\", "\/"])", R"(["\u003C\"x\" \\","\/"])"},
    {"non-ascii kept", R"("中文")", R"("中文")"},
    {"whitespace only", "   ", "null"},
    {"not json: open", "{", "null"},
    {"not json: two values", "1 2", "null"},
    {"not json: trailing comma", "[1,]", "null"},
    {"not json: bare word", "tru", "null"},
    {"not json: raw control in string", "\"a\nb\"", "null"},
    {"not json: mismatched close", "[1}", "null"},
    {"not json: key not string", "{1:2}", "null"},
};

TEST(AppendCompactRawTest, CompactsAndEscapes) {
  for (const RawCase& c : kRawCases) {
    SCOPED_TRACE(c.name);
    // Text that is not one JSON value never becomes raw JSON: the check turns it away and it is
    // written as null, as absent text is.
    const std::optional<RawView> raw = RawView::check(c.in);
    std::string out = "[";
    // A refused text has no view, so the default RawView stands in for it and is written as null.
    // The bracket already in the string must survive.
    appendCompactRaw(out, raw.value_or(RawView()));
    EXPECT_EQ(out, "[" + std::string(c.want));
    EXPECT_EQ(encode(raw ? Raw(*raw) : Raw()), c.want);
    std::string written;
    Writer(written).raw(raw.value_or(RawView()));
    EXPECT_EQ(written, c.want);
  }
}

// The streaming writer and encode() give the same bytes for the same value.
TEST(WriterTest, MatchesEncode) {
  Record inner;
  inner.add("code", -32601).add("message", "method <not> found");
  Record reply;
  // Members are added in ascending byte order because a Record keeps the order given, while the
  // Writer below asserts ascending keys in debug builds. Dereferencing the check result relies on
  // the text being valid JSON.
  reply.add("error", inner).add("id", Raw(*RawView::check(" { \"k\" : [1, 2] } "))).add("jsonrpc", "2.0");
  reply.add("list", Array{Array{}, Object{}, 1, false, nullptr, Raw()});
  const Value v(Array{reply, "tail"});

  std::string out;
  Writer w(out);
  w.beginArray().beginObject();
  w.key("error").beginObject().key("code").integer(-32601).key("message").string("method <not> found").endObject();
  w.key("id").raw(*RawView::check(" { \"k\" : [1, 2] } ")).key("jsonrpc").string("2.0");
  w.key("list").beginArray().beginArray().endArray().beginObject().endObject();
  // An empty RawView stands for the default Raw in the list above; both come out as null.
  w.integer(1).boolean(false).null().raw(RawView()).endArray();
  w.endObject().value("tail").endArray();

  EXPECT_EQ(out, encode(v));
  EXPECT_EQ(out, R"([{"error":{"code":-32601,"message":"method \u003cnot\u003e found"},"id":{"k":[1,2]},)"
                 R"("jsonrpc":"2.0","list":[[],{},1,false,null,null]},"tail"])");
}

#ifndef NDEBUG
// Keys out of ascending byte order would write an object that encode() never writes: debug
// builds stop there, at any depth, while a new object starts its own order.
TEST(WriterDeathTest, KeysOutOfOrderAssert) {
  std::string out;
  Writer w(out);
  // The inner "a" is accepted after the outer "b" because the new object has its own order.
  w.beginObject().key("b").beginObject().key("a").null().key("z").null().endObject();
  EXPECT_DEATH(Writer(out).beginObject().key("b").null().key("a"), "ascending byte order");
  // EXPECT_DEATH runs its statement in a child process, so w is unchanged here and its last outer
  // key is still "b". That makes "a" too low, and the next check shows that repeating "b" is
  // refused as well.
  EXPECT_DEATH(w.key("a"), "ascending byte order");
  EXPECT_DEATH(w.key("b"), "ascending byte order");
  EXPECT_DEATH(Writer(out).beginArray().key("a"), "key outside an object");
  // After those checks the same writer goes on: "c" follows "b", and the object inside the array
  // may start again at "b".
  w.key("c").beginArray().beginObject().key("b").null().endObject().endArray().endObject();
  EXPECT_EQ(out.substr(0, 2), "{\"");
}
#endif

TEST(WriterTest, ValueInsideObject) {
  std::string out;
  Writer(out).beginObject().key("a").value(Object{{"y", 1}, {"x", Array{}}}).key("b").value(nullptr).endObject();
  EXPECT_EQ(out, R"({"a":{"x":[],"y":1},"b":null})");
}

}  // namespace
}  // namespace json
