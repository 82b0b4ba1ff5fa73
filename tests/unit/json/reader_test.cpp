/*
 * Checks the two ways of going over JSON text: decodeTree, which builds a tree of Nodes, and the
 * cursor's skipValue, which validates without building one. Tables of accepted and malformed texts
 * run through both, and for malformed text the two must give the same verdict, so a change to one
 * grammar has to be matched in the other. Further tests cover the depth limit, the source bytes
 * kept in nodes, string decoding, round trips through the writer and the exact sizing of
 * containers.
 */
#include "json/reader.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/messages.h"
#include "json/writer.h"
#include "support/result_matchers.h"
#include "unit/json/node_equal.h"

namespace json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct AcceptCase {
  std::string_view text;
  Node::Kind kind;
};

// Numbers are not converted, so one of thirty digits is accepted although it fits no 64-bit
// integer. Repeated member names are accepted too.
const AcceptCase kAccepted[] = {
    {"null", Node::Kind::kNull},
    {" \t\r\n true \n", Node::Kind::kBool},
    {"false", Node::Kind::kBool},
    {"0", Node::Kind::kNumber},
    {"-0", Node::Kind::kNumber},
    {"-12.5e+10", Node::Kind::kNumber},
    {"1E-2", Node::Kind::kNumber},
    {"123456789012345678901234567890", Node::Kind::kNumber},
    {R"("")", Node::Kind::kString},
    {"[]", Node::Kind::kArray},
    {"[ 1 , [ ] , { } ]", Node::Kind::kArray},
    {"{}", Node::Kind::kObject},
    {R"({ "a" : 1 , "a" : { "b" : [ null ] } })", Node::Kind::kObject},
};

// The validating skip that decoders use for the members they ignore, over a whole text.
core::Status skipped(std::string_view text) {
  Cursor c(text);
  // Nothing but white space makes this false. The error is built here so that it equals the one
  // decodeTree gives for "" and " \n\t ".
  if (!c.skipSpace()) return core::fail(std::string(kErrEmptyText));
  // The end check runs after a successful skip, so a fault inside the value keeps its own error.
  // For "1 2" the skip passes the 1 and the end check fails at the 2.
  if (!c.skipValue() || !c.atEndOfDocument()) return std::unexpected(c.error());
  return core::ok();
}

// The verdict on a text: "ok" or the error text.
template <class R>
std::string verdict(const R& r) {
  // Both core::Status and the result of decodeTree test as bool and carry an error, so one
  // template makes their outcomes comparable as strings.
  return r ? "ok" : r.error().text();
}

TEST(ParseTest, AcceptsOneValueWithSurroundingWhiteSpace) {
  for (const AcceptCase& c : kAccepted) {
    SCOPED_TRACE(c.text);
    const auto r = decodeTree(c.text);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->kind, c.kind);
    // The skip must accept what the tree builder accepts, or a member would be valid or not
    // depending on whether a decoder reads it.
    EXPECT_THAT(skipped(c.text), IsOk());
  }
}

struct RejectCase {
  std::string_view name;
  std::string_view text;
  std::string_view wantPrefix;  // the start of the error text
};

// Offsets count bytes from zero: in "1 2" the stray 2 is at offset 2. Where a number ends decides
// the message: "01" is a bad number, while in "0x10" the 0 is complete and the x is text after the
// value. A text that stops inside a literal, like "tru", is an unexpected end, but "nul1" names
// the wrong character. The NUL row passes its length, since a plain literal would be cut at the
// NUL.
const RejectCase kRejected[] = {
    {"empty", "", kErrEmptyText},
    {"white space only", " \n\t ", kErrEmptyText},
    {"two values", "1 2", "json: invalid character '2' after top-level value at offset 2"},
    {"text after object", "{} x", "json: invalid character 'x' after top-level value"},
    {"vertical tab is not white space", "\v1", "json: invalid character 0x0b at offset 0"},
    {"form feed is not white space", "1\f", "json: invalid character 0x0c after top-level value"},
    {"no-break space",
     "\xC2\xA0"
     "1",
     "json: invalid character 0xc2"},
    {"leading zero", "01", "json: invalid number at offset 0"},
    {"negative leading zero", "-01", "json: invalid number"},
    {"lone minus", "-", "json: invalid number"},
    {"plus sign", "+1", "json: invalid character '+'"},
    {"bare dot", ".5", "json: invalid character '.'"},
    {"dot without fraction", "1.", "json: invalid number"},
    {"dot before exponent", "1.e5", "json: invalid number"},
    {"exponent without digits", "1e", "json: invalid number"},
    {"exponent sign without digits", "1e+", "json: invalid number"},
    {"hex", "0x10", "json: invalid character 'x' after top-level value"},
    {"NaN", "NaN", "json: invalid character 'N'"},
    {"cut literal", "tru", kErrUnexpectedEnd},
    {"wrong literal", "nul1", "json: invalid character '1' at offset 3"},
    {"capital literal", "True", "json: invalid character 'T'"},
    {"unterminated string", R"("abc)", kErrUnexpectedEnd},
    {"raw line feed in string", "\"a\nb\"", "json: control character 0x0a in string at offset 2"},
    {"raw NUL in string", std::string_view("\"\0\"", 3), "json: control character 0x00"},
    {"unknown escape", R"("\x41")", "json: invalid escape in string at offset 1"},
    {"short unicode escape", R"("\u12")", "json: invalid escape"},
    {"non-hex unicode escape", R"("\u12g4")", "json: invalid escape"},
    {"backslash at end", "\"\\", "json: invalid escape"},
    {"single quotes", "{'a':1}", "json: invalid character '''"},
    {"unquoted key", "{a:1}", "json: invalid character 'a'"},
    {"missing colon", R"({"a" 1})", "json: invalid character '1'"},
    {"trailing comma in object", R"({"a":1,})", "json: invalid character '}'"},
    {"trailing comma in array", "[1,]", "json: invalid character ']'"},
    {"missing comma", "[1 2]", "json: invalid character '2'"},
    {"mismatched close", "[1}", "json: invalid character '}'"},
    {"unclosed array", "[1,", kErrUnexpectedEnd},
    {"unclosed object", R"({"a":)", kErrUnexpectedEnd},
    {"cut document", R"({"messages":[{"role":"user","content":"hel)", kErrUnexpectedEnd},
};

TEST(ParseTest, RejectsMalformedText) {
  for (const RejectCase& c : kRejected) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decodeTree(c.text), HasErrorText(StartsWith(std::string(c.wantPrefix))));
    // The skip finds the same fault, also inside an array and behind an object member, where
    // it runs through the states of its containers.
    const std::string t(c.text);
    // Wrapping can change the fault or remove it, so the two verdicts are compared with each other
    // and not with wantPrefix. "1 2" has text after the value at top level but lacks a comma
    // inside the array, and the empty text becomes "[]", which both accept.
    for (const std::string& text : {t, "[" + t + "]", R"({"a":{},"k":[0,)" + t + "]}", R"({"k":{"x":)" + t + "}}"}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(verdict(skipped(text)), verdict(decodeTree(text)));
    }
  }
}

// Builds depth containers around inner, giving objects the member name "k": nested(2, '{', "1",
// '}') is {"k":{"k":1}}.
std::string nested(int depth, char open, std::string_view inner, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s.push_back(open);
    if (open == '{') s += R"("k":)";
  }
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

TEST(ParseTest, CapsNestingDepth) {
  // The scalar in the middle does not count as a level, so kMaxDepth containers around it are
  // still accepted.
  EXPECT_THAT(decodeTree(nested(kMaxDepth, '[', "1", ']')), IsOk());
  EXPECT_THAT(decodeTree(nested(kMaxDepth, '{', "1", '}')), IsOk());
  EXPECT_THAT(decodeTree(nested(kMaxDepth + 1, '[', "1", ']')), HasErrorText(HasSubstr("nesting deeper than 1000")));
  EXPECT_THAT(decodeTree(nested(kMaxDepth + 1, '{', "1", '}')), HasErrorText(HasSubstr("nesting deeper than 1000")));
  // Hostile input far past the cap fails without exhausting the stack.
  EXPECT_THAT(decodeTree(std::string(4 << 20, '[')), HasErrorText(HasSubstr("nesting deeper")));
  // The skip keeps the same limit.
  EXPECT_THAT(skipped(nested(kMaxDepth, '{', "1", '}')), IsOk());
  // An empty array is a level of its own although nothing is inside it: kMaxDepth - 1 objects plus
  // [] just reach the limit, and one more object exceeds it.
  EXPECT_THAT(skipped(nested(kMaxDepth - 1, '{', "[]", '}')), IsOk());
  EXPECT_THAT(skipped(nested(kMaxDepth, '{', "[]", '}')), HasErrorText(HasSubstr("nesting deeper")));
  EXPECT_THAT(skipped(nested(kMaxDepth + 1, '[', "1", ']')), HasErrorText(HasSubstr("nesting deeper than 1000")));
  EXPECT_THAT(skipped(std::string(4 << 20, '[')), HasErrorText(HasSubstr("nesting deeper")));
}

TEST(ParseTest, NodesKeepTheirSourceBytes) {
  const std::string text = R"( { "id" : { "a" : [ 1 , "x" ] } , "n" : -1.50 , "s" : "\u0041" } )";
  const auto r = decodeTree(text);
  ASSERT_THAT(r, IsOk());
  // The raw text of a node starts and ends with the value itself. The white space around the
  // top-level object is gone, that between its tokens is kept.
  EXPECT_EQ(r->raw, R"({ "id" : { "a" : [ 1 , "x" ] } , "n" : -1.50 , "s" : "\u0041" })");
  // Fatal on purpose, as the lines below index into the members.
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].first, "id");
  EXPECT_EQ(r->members[0].second.raw, R"({ "a" : [ 1 , "x" ] })");
  EXPECT_EQ(r->members[0].second.members[0].second.items[1].raw, R"("x")");
  // The trailing zero shows that the number was not converted and printed again.
  EXPECT_EQ(r->members[1].second.raw, "-1.50");
  // For a string, raw keeps quotes and escapes while text holds the decoded bytes.
  EXPECT_EQ(r->members[2].second.raw, R"("\u0041")");
  EXPECT_EQ(r->members[2].second.text, "A");
}

struct StringCase {
  std::string_view name;
  std::string_view literal;  // the JSON string token
  std::string_view want;     // decoded bytes
};

const StringCase kStrings[] = {
    {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"unicode escapes", R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
    {"escaped NUL", R"("a\u0000b")", std::string_view("a\0b", 3)},
    {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    {"lone high surrogate", R"("\ud800x")", "\xEF\xBF\xBDx"},
    {"lone low surrogate", R"("\udc00")", "\xEF\xBF\xBD"},
    {"high then non-surrogate escape", R"("\ud800\u0041")",
     "\xEF\xBF\xBD"
     "A"},
    {"two high surrogates", R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"low then high", R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"escaped replacement char", R"("\ufffd")", "\xEF\xBF\xBD"},
    {"utf-8 kept", "\"中文\xF0\x9F\x98\x80\x7F\"", "中文\xF0\x9F\x98\x80\x7F"},
    {"lone 0xFF",
     "\"a\xFF"
     "b\"",
     "a\xEF\xBF\xBD"
     "b"},
    {"truncated sequence", "\"\xE4\xB8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(ParseTest, DecodesStrings) {
  for (const StringCase& c : kStrings) {
    SCOPED_TRACE(c.name);
    const auto r = decodeTree(c.literal);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->text, c.want);
    // Member names decode by the same rules.
    const auto o = decodeTree("{" + std::string(c.literal) + ":0}");
    ASSERT_THAT(o, IsOk());
    EXPECT_EQ(o->members.at(0).first, c.want);
  }
}

// For accepted text, writing the parsed value and reading it back gives the same value, and
// writing that again gives the same bytes.
TEST(ParseTest, RoundTripsThroughTheWriter) {
  // Repeated names, names that differ in case and the empty name must all survive in source order,
  // because sameValue compares members by position. The texts with lone surrogates or bad bytes
  // change on the first read, which puts U+FFFD in their place, and must stay the same from then
  // on.
  const std::string_view texts[] = {
      R"({"b":[1,-2.5e3,true,false,null,{}],"a":"x","a":{"<":"&>"}})",
      R"( [ "\u2028\u2029\ud83d\ude00\ud800", "\b\f\n\r\t\"\\\/\u0001\u007f" ] )",
      "\"\xFF\xC0\xAF\xED\xA0\x80 中文\"",
      R"({"K":1,"k":2,"":{"":[]}})",
      "-0",
      "123456789012345678901234567890.5e-7",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto first = decodeTree(text);
    ASSERT_THAT(first, IsOk());
    const std::string written = encode(toValue(*first));
    const auto second = decodeTree(written);
    ASSERT_THAT(second, IsOk());
    // Numbers compare by their source text, so the writer has to give back -2.5e3 as it was
    // spelled; -2500 would fail here.
    EXPECT_TRUE(testutil::sameValue(*first, *second)) << written;
    EXPECT_EQ(encode(toValue(*second)), written);
    // Compacting the source gives the same value too.
    std::string compact;
    // This path starts from the source bytes kept in the node and not from the decoded tree, so it
    // tests the compaction apart from the writer.
    appendCompactRaw(compact, first->raw);
    const auto third = decodeTree(compact);
    ASSERT_THAT(third, IsOk());
    EXPECT_TRUE(testutil::sameValue(*first, *third)) << compact;
  }
}

// Walks the whole tree and stops at the first vector with room to spare. Scalars pass as long as
// nothing was reserved for their empty vectors.
bool sizedExactly(const Node& n) {
  if (n.items.capacity() != n.items.size() || n.members.capacity() != n.members.size()) return false;
  for (const Node& item : n.items)
    if (!sizedExactly(item)) return false;
  for (const auto& member : n.members)
    if (!sizedExactly(member.second)) return false;
  return true;
}

// Arrays and objects are counted before they are built, so large bodies get no spare capacity.
TEST(ParseTest, ContainersHaveNoSpareCapacity) {
  // Brackets, commas and escaped quotes inside strings must not be counted as structure. The outer
  // array of the first text has six items; counting the comma within "[{," would make it seven and
  // leave a spare slot.
  const std::string_view texts[] = {
      R"([1,[2,3,[]],{"a":[4,5,6],"b":{},"c":{"d":"]\\\"}"}},"[{,",[[[7]]], 8 ])",
      R"({ "x" : [ "\"" , "\\" ] , "y" : [ { } , [ ] , null , true ] })",
  };
  for (const std::string_view shape : texts) {
    SCOPED_TRACE(shape);
    // Trailing white space makes the text long enough to be counted before it is built, as
    // the large bodies that this is for are; short texts grow their vectors instead.
    const std::string text = std::string(shape) + std::string(8192, ' ');
    const auto r = decodeTree(text);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(sizedExactly(*r));
  }
}

}  // namespace
}  // namespace json
