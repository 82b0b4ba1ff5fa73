#include "engine/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/error.hpp>

#include "engine/peer_state.h"

namespace engine {

namespace {

int releasedNonBlocking(boost::asio::ip::tcp::socket& socket) {
  // Writes go out at once where the socket takes them (nearly always), without a trip through
  // the event loop; only the rest waits. Through the ring, operations wait for a socket that is
  // not ready either way.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  return socket.release(ec);
}

}  // namespace

Transport::Transport(boost::asio::ip::tcp::socket socket)
    : executor_(socket.get_executor()), handle_(releasedNonBlocking(socket)) {}

Transport::Transport(boost::asio::any_io_executor executor) : executor_(std::move(executor)), handle_(-1) {}

Transport::~Transport() {
  if (handle_ >= 0) ::close(handle_);
}

std::size_t Transport::sendAtOnce(const Pieces& /*pieces*/, boost::system::error_code& ec) {
  ec = boost::asio::error::would_block;
  return 0;
}

bool Transport::reset() const { return peerReset(handle_); }

bool Transport::bytesWaiting() const { return peerBytesWaiting(handle_); }

void Transport::shutdownSend() { ::shutdown(handle_, SHUT_WR); }

void Transport::stop() { ::shutdown(handle_, SHUT_RDWR); }

}  // namespace engine
