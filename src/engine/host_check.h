// Which Host and Origin header values a listener answers. On a loopback listener a web page whose
// own name was made to resolve to 127.0.0.1 (DNS rebinding) must not reach the service: the Host
// header has to be a name nobody else's DNS decides, and so has the host of an Origin a browser
// sends. A listener on any other address was chosen to be reached by other names and takes every
// Host and Origin. (A request whose Origin is refused may still be served when it presents the
// service's key, which no web page has: the server decides that, see ServerLimits::presentsKey.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

class HostCheck {
 public:
  // Takes every Host and Origin.
  HostCheck() = default;
  // For a listener bound to `bindHost` (the host part of the bind address as given, brackets
  // removed); `loopback` says whether the bound address is a loopback one. `localNames` are the
  // machine's own names (machineLocalNames()), matched without regard to letter case.
  HostCheck(std::string_view bindHost, bool loopback, std::vector<std::string> localNames = {});

  // True when `host` (a Host header value) may be answered: always on a non-loopback listener;
  // on a loopback one, an empty value (or a port alone), an IP literal in any form the system's address parsers
  // take (127.0.0.1, 127.1, 2130706433, 0x7f.1; IPv6 in brackets), "localhost", a name under
  // ".localhost", the bind host's own name or one of the local names; each with or without
  // ":port", names compared without regard to letter case and with a trailing dot ignored.
  bool allows(std::string_view host) const;

  // True when a request with `origin` (an Origin header value) may be answered: always on a
  // non-loopback listener; on a loopback one, "scheme://host[:port]" whose host passes allows()
  // and, when it is an IP literal, is a loopback address (127.0.0.0/8 in any form, [::1],
  // [::ffff:127.x.y.z]): in an Origin an address names the page's server, not the listener.
  // "null", and anything that is not of that form, is refused.
  bool allowsOrigin(std::string_view origin) const;

  bool active() const { return active_; }

 private:
  // The rule of allows() on a loopback listener; `anyAddress` false lets only loopback addresses
  // through of the IP literals.
  bool allowsHost(std::string_view host, bool anyAddress) const;

  bool active_ = false;
  std::vector<std::string> names_;  // lower case, no trailing dot, sorted; the bind host's name among them
};

}  // namespace engine
