/*
 * Runs a table of texts through parseLimit and compares each result with the number expected,
 * covering leading white space, signs, trailing text and overflow.
 */
#include "contact/endpoints/read_limit.h"

#include <gtest/gtest.h>

namespace contact::endpoints {
namespace {

TEST(ParseLimitTest, LeadingIntegerOrFifty) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // Zero, negatives and overflow fall back to 50 rather than being clamped: 9223372036854775807 is
  // kept, one more gives 50. A leading line feed also gives 50, though space, tab and U+3000 are
  // skipped.
  const Case cases[] = {
      {"", 50},
      {"abc", 50},
      {"0", 50},
      {"-3", 50},
      {"-0", 50},
      {"7x", 7},
      {"7", 7},
      {"+7", 7},
      {"  12", 12},
      {"\t12 rest", 12},
      {"\u3000"
       "9",
       9},
      {"\n9", 50},
      {"+", 50},
      {"-", 50},
      {"x7", 50},
      {"1.5", 1},
      {"0012", 12},
      {"100", 100},
      {"1e3", 1},
      {"+-1", 50},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 50},
      {"-9223372036854775808", 50},
      {"99999999999999999999", 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLimit(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace contact::endpoints
