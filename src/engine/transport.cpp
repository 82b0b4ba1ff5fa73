#include "engine/transport.h"

#include <utility>

namespace http {

Transport::Transport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Writes go out at once where the socket takes them (nearly always), without a trip through
  // the event loop; only the rest waits. Through the ring, operations wait for a socket that is
  // not ready either way.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void Transport::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

void Transport::stop() {
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

}  // namespace http
