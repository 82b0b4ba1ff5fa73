/*
 * Judges a Host value from its text alone, with no name lookup. The constructor keeps the bind
 * host only when it is a name, and allows() peels off the port, tries the address forms and then
 * compares names. Any address literal passes, whichever address it holds, because DNS rebinding
 * depends on a name.
 */
#include "http/host_check.h"

#include <boost/asio/ip/address.hpp>

namespace http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops one trailing dot at most: "Box.Lan." becomes "box.lan".
std::string lowerName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted-quad IPv4, checked in place: this runs for every request.
bool isIpv4(std::string_view text) {
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading goes on to a fourth digit so that "1234" is refused below; the cap also keeps
    // `value` at 9999 or less, so it cannot overflow.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    text.remove_prefix(digits);
    ++parts;
    if (parts == 4) break;
    if (text.empty() || text.front() != '.') return false;
    text.remove_prefix(1);
  }
  return text.empty();
}

bool isIpv6(std::string_view text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

}  // namespace

HostCheck::HostCheck(std::string_view bindHost, bool loopback) : active_(loopback) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(bindHost), ec);
  // Stays empty for a literal, which allows() accepts by its form anyway.
  if (ec) bindName_ = lowerName(bindHost);
}

bool HostCheck::allows(std::string_view host) const {
  if (!active_) return true;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:8080" leaves ":8080" here; anything but nothing or a colon and port is refused.
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    return isIpv6(host.substr(1, close - 1));
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  // Tested before the trailing dot goes, so "127.0.0.1." is not taken as an address.
  if (isIpv4(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (equalsIgnoreCase(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  // Strictly longer, so a bare ".localhost" does not pass as a name under it.
  if (host.size() > kSuffix.size() && equalsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  return !bindName_.empty() && equalsIgnoreCase(host, bindName_);
}

}  // namespace http
