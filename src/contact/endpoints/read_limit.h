// The "limit" query parameter of GET /contact/read.
#pragma once

#include <cstdint>
#include <string_view>

namespace contact::endpoints {

// A decimal integer read from the start of `text`: leading blanks skipped (a line feed is not a
// blank), one optional sign, then digits; whatever follows the digits is ignored, so "7x" is 7.
// No digit, a value beyond the signed 64-bit range, or a value of zero or less gives 50.
std::int64_t parseLimit(std::string_view text);

}  // namespace contact::endpoints
