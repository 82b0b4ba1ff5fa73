// Which Host header values a listener answers. On a loopback listener a web page whose own name
// was made to resolve to 127.0.0.1 (DNS rebinding) must not reach the service: the Host header
// has to name loopback. A listener on any other address was chosen to be reached by other names
// and takes every Host.
#pragma once

#include <string>
#include <string_view>

namespace http {

class HostCheck {
 public:
  // Takes every Host.
  HostCheck() = default;
  // For a listener bound to `bindHost` (the host part of the bind address as given, brackets
  // removed); `loopback` says whether the bound address is a loopback one.
  HostCheck(std::string_view bindHost, bool loopback);

  // True when `host` (a Host header value) may be answered: always on a non-loopback listener;
  // on a loopback one, an IP literal (IPv4, or IPv6 in brackets), "localhost", a name under
  // ".localhost", or the bind host's own name; each with or without ":port", names compared
  // without regard to letter case and with a trailing dot ignored.
  bool allows(std::string_view host) const;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string bindName_;  // lower case, no trailing dot; empty when the bind host is a literal
};

}  // namespace http
