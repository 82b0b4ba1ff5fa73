/*
 * Feeds the text helpers fixed inputs and compares their results with exact expected values.
 * Quoting, trimming and UTF-8 lengths run over tables whose rows are independent, so a new case is
 * a new row; the quoting and trimming loops put the row's name in the failure trace. The UTF-8
 * length test prints its failing bytes through quote(), so a mistake in quote() can garble that
 * message but not the verdict.
 */
#include "core/text.h"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::string_view_literals;
using testing::ElementsAre;

TEST(SplitAllTest, KeepsEmptyParts) {
  EXPECT_THAT(splitAll("", ':'), ElementsAre(""));
  EXPECT_THAT(splitAll("a", ':'), ElementsAre("a"));
  EXPECT_THAT(splitAll("::", ':'), ElementsAre("", "", ""));
  EXPECT_THAT(splitAll("a::b", ':'), ElementsAre("a", "", "b"));
  EXPECT_THAT(splitAll(":a:", ':'), ElementsAre("", "a", ""));
}

TEST(HexLowerTest, TwoLowercaseDigitsPerByteFirstByteFirst) {
  EXPECT_EQ(hexLower(""sv), "");
  // The sv suffix carries the length; as a plain C string the input would end at its leading zero
  // byte and look empty.
  EXPECT_EQ(hexLower("\x00\x0f\xab\xff"sv), "000fabff");
}

struct QuoteCase {
  std::string_view name;
  std::string_view in;
  std::string_view out;
};

constexpr QuoteCase kQuoteCases[] = {
    {"empty", "", R"("")"},
    {"plain", "aes-256-gcm", R"("aes-256-gcm")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls and DEL", "\x01\x1b\x7f"sv, R"("\x01\x1b\x7f")"},
    {"zero byte", "a\0b"sv, R"("a\x00b")"},
    {"Chinese and accents stay", "加密 café ü", "\"加密 café ü\""},
    {"symbols and emoji stay", "€ ✓ 😀 ①", "\"€ ✓ 😀 ①\""},
    {"invalid bytes", "a\xff\xc3(", R"("a\xff\xc3(")"},
    {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"C1 control", "\u0085", R"("\u0085")"},
    {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
    {"ideographic space", "\u3000", R"("\u3000")"},
    {"line separator", "\u2028\u2029", R"("\u2028\u2029")"},
    {"zero width and direction marks", "\u200b\u200f\u202e", R"("\u200b\u200f\u202e")"},
    {"byte-order mark", "\ufeffnone", R"("\ufeffnone")"},
    {"soft hyphen", "\u00ad", R"("\u00ad")"},
    {"private use", "\ue000", R"("\ue000")"},
    {"supplementary private use", "\U000F0001", R"("\U000f0001")"},
    {"language tag", "\U000E0041", R"("\U000e0041")"},
    {"ASCII space stays", " a b ", R"(" a b ")"},
};

// Every byte: the JSON \u escapes and the percent-decoding of queries read digits with this.
TEST(HexDigitValueTest, BothLetterCasesAndNothingElse) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    const int want = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
    EXPECT_EQ(hexDigitValue(static_cast<unsigned char>(c)), want) << c;
  }
}

// The sequence lengths at the edges of well-formedness: overlong forms, surrogates, the top of
// the code space and truncation are all 0.
TEST(Utf8SequenceLengthTest, JudgesTheEdges) {
  // Neighbouring rows sit on both sides of a limit. E0 A0 80 is U+0800, the first code that needs
  // three bytes, while E0 9F BF would spell U+07FF, which fits in two. F4 8F BF BF is U+10FFFF,
  // the last code point, and F4 90 80 80 would be one past it.
  const struct {
    std::string_view bytes;
    std::size_t want;
  } cases[] = {
      {"\xC2\x80", 2},
      {"\xC1\xBF", 0},
      {"\xDF\xBF", 2},
      {"\xC2", 0},
      {"\xE0\xA0\x80", 3},
      {"\xE0\x9F\xBF", 0},
      {"\xED\x9F\xBF", 3},
      {"\xED\xA0\x80", 0},
      {"\xEF\xBF\xBF", 3},
      {"\xE2\x80", 0},
      {"\xF0\x90\x80\x80", 4},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8SequenceLength(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.want)
        << quote(c.bytes);
  }
}

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

struct TrimCase {
  std::string_view name;
  std::string_view in;
  std::string_view out;
};

// White space is judged by whole characters, not bytes. U+00A0 is C2 A0 in UTF-8, so a lone \xa0
// or \xc2 is kept. A kept byte also shields what lies inside it: in "{} \x85" the space before the
// last byte stays.
constexpr TrimCase kTrimCases[] = {
    {"nothing to trim", "{}", "{}"},
    {"ASCII white space", " \t\n\v\f\r{}\r\n", "{}"},
    {"Unicode white space", "\u0085\u00a0\u1680\u2000\u200a{}\u2028\u2029\u202f\u205f\u3000", "{}"},
    {"inner space kept", " a b ", "a b"},
    {"only space", " \u3000 ", ""},
    {"byte-order mark is not space", "\ufeff{} ", "\ufeff{}"},
    {"zero width space is not space", "\u200b{}\u200b", "\u200b{}\u200b"},
    {"file separator is not space", "\x1c{}", "\x1c{}"},
    {"invalid byte stops", "\xa0{}\xc2", "\xa0{}\xc2"},
    {"a lone continuation byte after space", "{} \x85", "{} \x85"},
};

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

}  // namespace
}  // namespace core
