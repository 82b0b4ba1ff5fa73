/*
 * Splits a time point into calendar date and time of day with chrono and formats both.
 */
#include "core/time_format.h"

#include <fmt/format.h>

namespace core {

std::string rfc3339Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring rounds down before 1970 too: half a second before the epoch gives 23:59:59 of
  // 1969-12-31.
  const sys_seconds secs = floor<seconds>(t);
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace core
