// The listener's address: the "host:port" text taken apart and resolved, and the text form of a
// bound endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace engine {

struct ListenAddress {
  std::optional<boost::asio::ip::address> address;  // nullopt: every local address
  std::uint16_t port = 0;                           // 0: the system chooses
};

// Parses "host:port", "[v6]:port" or ":port". An empty port is 0; a service name stands for its
// port; a host that is no address literal is resolved (an IPv4 address is preferred). Errors read
// like "listen tcp: address 127.0.0.1: missing port in address" or
// "listen tcp: lookup nohost: no such host".
[[nodiscard]] core::Result<ListenAddress> parseListenAddress(std::string_view text);

// "127.0.0.1:41234", "[::1]:41234".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// A system error's text as this service prints it: first letter in lower case
// ("address already in use").
std::string systemReason(const boost::system::error_code& ec);

}  // namespace engine
