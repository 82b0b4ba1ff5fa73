/*
 * Checks Base64 encoding and decoding against tables of fixed pairs and by round trips. Text is in
 * the standard alphabet with full padding; the decoder skips line feeds and carriage returns
 * wherever they stand, tolerates stray low bits, and refuses the other deviations listed here.
 */
#include "core/base64.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace core {
namespace {

using namespace std::string_view_literals;

struct EncodeCase {
  std::string_view bytes;
  std::string_view text;
};

// RFC 4648 section 10, plus bytes that use "+" and "/" and a zero byte.
constexpr EncodeCase kEncodeCases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\x00\x01\x02"sv, "AAEC"},
};

TEST(Base64Test, EncodesAndDecodesTheStandardForm) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_THAT(base64Decode(c.text), testing::Optional(std::string(c.bytes)));
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAtEveryLengthRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // These lengths leave remainders 1, 2, 0 and 1 on division by 3, giving both kinds of padding
  // and none; only 256 includes byte 255.
  for (std::size_t n : {253u, 254u, 255u, 256u}) {
    const std::string bytes = all.substr(0, n);
    EXPECT_THAT(base64Decode(base64Encode(bytes)), testing::Optional(bytes)) << n;
  }
}

struct AcceptCase {
  std::string_view name;
  std::string_view text;
  std::string_view bytes;
};

// In "Zh==" the two characters carry 12 bits, of which a byte takes eight; the last four are 0001
// instead of zero and are dropped, leaving "f".
constexpr AcceptCase kAccepted[] = {
    {"line feed inside", "Zm9v\nYmFy", "foobar"},
    {"CRLF inside and around", "\r\nZm\r\n9vYg==\r\n", "foob"},
    {"line feed between the padding", "Zg=\n=", "f"},
    {"only line breaks", "\r\n\n", ""},
    {"unused low bits set", "Zh==", "f"},
};

TEST(Base64Test, SkipsOnlyLineBreaks) {
  for (const AcceptCase& c : kAccepted) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(base64Decode(c.text), testing::Optional(std::string(c.bytes)));
  }
}

struct RejectCase {
  std::string_view name;
  std::string_view text;
};

// Line breaks are skipped but do not start a new text, so data after padding on the next line is
// refused. The sv suffix on the last row keeps its zero byte, where a plain literal would end
// early.
constexpr RejectCase kRejected[] = {
    {"url-safe minus", "-_8="},
    {"url-safe underscore", "Zm9_"},
    {"missing padding", "Zg"},
    {"one of two pads missing", "Zg="},
    {"length not a multiple of four", "Zm9vY"},
    {"space inside", "Zm9v YmFy"},
    {"tab", "Zm9v\t"},
    {"trailing space", "Zm9v "},
    {"pad in the middle", "Zg==Zm9v"},
    {"pad before data in a quantum", "Z=g="},
    {"three pads", "Z==="},
    {"only pads", "===="},
    {"data after the padding across a line break", "Zg==\nZg=="},
    {"non-ASCII byte", "Zm9v\xc3\xa4"},
    {"zero byte", "Zm9v\0"sv},
};

TEST(Base64Test, RejectsEverythingElse) {
  for (const RejectCase& c : kRejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base64Decode(c.text).has_value());
  }
}

}  // namespace
}  // namespace core
