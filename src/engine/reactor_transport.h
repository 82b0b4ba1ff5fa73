// The socket's bytes through the I/O context's reactor: a system call per read and per write,
// readiness from epoll when the socket is not ready.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "engine/transport.h"

namespace http {

class ReactorTransport final : public Transport {
 public:
  explicit ReactorTransport(boost::asio::ip::tcp::socket socket);

  void receive(boost::asio::mutable_buffer space, Waiter& waiter) override;
  void send(const Pieces& pieces, Waiter& waiter) override;
  std::size_t sendAtOnce(const Pieces& pieces, boost::system::error_code& ec) override;
  bool receivesAtOnce() const override { return true; }
};

}  // namespace http
