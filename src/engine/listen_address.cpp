#include "engine/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

namespace engine {

namespace {

namespace net = boost::asio;

core::Result<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return core::errorf("listen tcp: address {}: invalid port", port);
    }
    return static_cast<std::uint16_t>(value);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) {
    return core::errorf("listen tcp: lookup tcp/{}: unknown port", port);
  }
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

core::Result<net::ip::address> resolveHost(std::string_view host) {
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(std::string(host), ec);
  if (!ec) return literal;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(std::string(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) ? std::string("no such host")
                                                                                        : std::string(gai_strerror(rc));
    return core::errorf("listen tcp: lookup {}: {}", host, reason);
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::optional<net::ip::address> first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      return net::ip::address(net::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    if (ai->ai_family == AF_INET6 && !first) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes{};
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      first = net::ip::address(net::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  if (first) return *first;
  return core::errorf("listen tcp: lookup {}: no such host", host);
}

}  // namespace

core::Result<ListenAddress> parseListenAddress(std::string_view text) {
  const auto addressError = [&](std::string_view why) { return core::errorf("listen tcp: address {}: {}", text, why); };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addressError("missing port in address");

  std::string_view host;
  std::size_t hostStart = 0;  // where '[' may no longer appear
  std::size_t portStart = 0;  // where ']' may no longer appear
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return addressError("missing ']' in address");
    if (close + 1 == text.size()) return addressError("missing port in address");
    if (close + 1 != colon) {
      return addressError(text[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = text.substr(1, close - 1);
    hostStart = 1;
    portStart = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError("too many colons in address");
  }
  if (text.find('[', hostStart) != std::string_view::npos) return addressError("unexpected '[' in address");
  if (text.find(']', portStart) != std::string_view::npos) return addressError("unexpected ']' in address");

  ListenAddress out;
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::unexpected(std::move(port).error());
  out.port = *port;
  if (!host.empty()) {
    auto address = resolveHost(host);
    if (!address) return std::unexpected(std::move(address).error());
    out.address = *address;
  }
  return out;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string systemReason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') {
    text.front() = static_cast<char>(text.front() - 'A' + 'a');
  }
  return text;
}

}  // namespace engine
