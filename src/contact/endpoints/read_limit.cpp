#include "contact/endpoints/read_limit.h"

#include <array>
#include <limits>

#include "contact/endpoints/endpoint_messages.h"

namespace contact::endpoints {
namespace {

// White space that may stand before the number, as UTF-8: tab, vertical tab, form feed, carriage
// return, space and the Unicode spaces. A line feed ends the blanks.
constexpr std::array<std::string_view, 24> kBlanks = {"\t",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                                      "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                                      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                                      "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::size_t blankAt(std::string_view s) {
  for (std::string_view b : kBlanks)
    if (s.starts_with(b)) return b.size();
  return 0;
}

}  // namespace

std::int64_t parseLimit(std::string_view text) {
  while (const std::size_t n = blankAt(text)) text.remove_prefix(n);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Accumulated as a negative number so that the most negative value fits too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const int d = text[digits] - '0';
    if (value < (kMin + d) / 10) return kDefaultReadLimit;
    value = value * 10 - d;
  }
  if (digits == 0) return kDefaultReadLimit;
  if (!negative) {
    if (value == kMin) return kDefaultReadLimit;
    value = -value;
  }
  return value > 0 ? value : kDefaultReadLimit;
}

}  // namespace contact::endpoints
