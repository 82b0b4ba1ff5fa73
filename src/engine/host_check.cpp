#include "engine/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <optional>

namespace engine {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isPort(std::string_view s) { return !s.empty() && s.size() <= 5 && std::ranges::all_of(s, isDigit); }

// An address parser's input: the text with a terminating NUL, when it is short enough to be one.
class CText {
 public:
  explicit CText(std::string_view text) : fits_(text.size() < buffer_.size()) {
    if (fits_) text.copy(buffer_.data(), text.size());
  }
  bool fits() const { return fits_; }
  const char* c_str() const { return buffer_.data(); }

 private:
  std::array<char, 64> buffer_{};
  bool fits_;
};

// IPv4 in any form inet_aton takes: one to four parts, each decimal, octal (leading 0) or hex
// (0x). inet_aton would also take anything after a blank, so only its own characters are let in.
std::optional<in_addr> ipv4(std::string_view text) {
  if (text.empty() || !isDigit(text.front())) return std::nullopt;
  const bool ownCharacters = std::ranges::all_of(text, [](char c) {
    return isDigit(c) || c == '.' || c == 'x' || c == 'X' || (lower(c) >= 'a' && lower(c) <= 'f');
  });
  const CText c(text);
  in_addr address{};
  if (!ownCharacters || !c.fits() || ::inet_aton(c.c_str(), &address) == 0) return std::nullopt;
  return address;
}

// IPv6 as inet_pton takes it, with an optional zone ("%eth0", "%25eth0" as URIs write it).
std::optional<in6_addr> ipv6(std::string_view text) {
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::nullopt;
    text = text.substr(0, zone);
  }
  const CText c(text);
  in6_addr address{};
  if (!c.fits() || ::inet_pton(AF_INET6, c.c_str(), &address) != 1) return std::nullopt;
  return address;
}

bool isLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }  // 127.0.0.0/8

// ::1, or an IPv4 loopback address mapped into IPv6 (::ffff:127.0.0.1).
bool isLoopback(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
}

// Whether an address literal passes: any address names the listener itself in a Host (the
// connection went there); in an Origin it names the page's server, which is this machine only
// when it is a loopback address.
template <class Address>
bool addressPasses(const std::optional<Address>& address, bool anyAddress) {
  return address && (anyAddress || isLoopback(*address));
}

bool isSchemeCharacter(char c) {
  return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '+' || c == '-' || c == '.';
}

}  // namespace

HostCheck::HostCheck(std::string_view bindHost, bool loopback, std::vector<std::string> localNames)
    : active_(loopback), names_(std::move(localNames)) {
  if (!ipv4(bindHost) && !ipv6(bindHost) && !bindHost.empty()) names_.push_back(lowerName(bindHost));
  for (std::string& name : names_) name = lowerName(name);
  std::erase(names_, std::string());
  std::ranges::sort(names_);
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool HostCheck::allows(std::string_view host) const { return !active_ || allowsHost(host, /*anyAddress=*/true); }

bool HostCheck::allowsHost(std::string_view host, bool anyAddress) const {
  if (host.empty()) return true;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    return addressPasses(ipv6(host.substr(1, close - 1)), anyAddress);
  }
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
    if (host.empty()) return true;  // a port alone names no host either
  }
  if (const std::optional<in_addr> address = ipv4(host)) return addressPasses(address, anyAddress);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (equalsIgnoreCase(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() > kSuffix.size() && equalsIgnoreCase(host.substr(host.size() - kSuffix.size()), kSuffix)) {
    return true;
  }
  return !names_.empty() && std::ranges::binary_search(names_, lowerName(host));
}

bool HostCheck::allowsOrigin(std::string_view origin) const {
  if (!active_) return true;
  constexpr std::string_view kSeparator = "://";
  const std::size_t separator = origin.find(kSeparator);
  if (separator == 0 || separator == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, separator);
  if (!std::ranges::all_of(scheme, isSchemeCharacter)) return false;
  const std::string_view host = origin.substr(separator + kSeparator.size());
  // An origin is scheme, host and port only: no path, user, query or fragment.
  if (host.empty() || host.front() == ':' || host.find_first_of("/?#@") != std::string_view::npos) return false;
  return allowsHost(host, /*anyAddress=*/false);
}

}  // namespace engine
