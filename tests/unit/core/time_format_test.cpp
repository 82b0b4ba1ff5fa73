/*
 * Checks the UTC text of fixed instants, then repeats one of them under a different local time
 * zone.
 */
#include "core/time_format.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point atMillis(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// The -1 row pins rounding towards the past: one millisecond before the epoch belongs to second
// -1, whereas cutting towards zero would print 1970.
TEST(Rfc3339UtcTest, WholeSecondsInUtc) {
  const struct {
    std::int64_t millis;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1767323045000, "2026-01-02T03:04:05Z"},
      {1767323045999, "2026-01-02T03:04:05Z"},  // the fraction is dropped, not rounded
      {951782400000, "2000-02-29T00:00:00Z"},
      {4102444799000, "2099-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(rfc3339Utc(atMillis(c.millis)), c.want);
  }
}

TEST(Rfc3339UtcTest, LocalZoneMakesNoDifference) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  const std::string got = rfc3339Utc(atMillis(1767323045000));
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  // Compared only after the zone is restored, so later tests see the old one.
  EXPECT_EQ(got, "2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace core
