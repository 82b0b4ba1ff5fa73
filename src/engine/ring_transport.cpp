#include "engine/ring_transport.h"

#include <cerrno>
#include <cstddef>
#include <utility>

namespace engine {

namespace net = boost::asio;

RingTransport::RingTransport(net::ip::tcp::socket socket, IoRing& ring)
    : Transport(std::move(socket)), ring_(ring), pending_(*this) {}

void RingTransport::receive(net::mutable_buffer space, Waiter& waiter) {
  pending_.start(waiter, false);
  ring_.receive(handle(), space.data(), space.size(), pending_);
}

void RingTransport::send(const Pieces& pieces, Waiter& waiter) {
  pieces_ = iovecsOf(pieces);
  message_ = {};
  message_.msg_iov = pieces_.data();
  message_.msg_iovlen = pieces_.size();
  pending_.start(waiter, true);
  ring_.send(handle(), message_, pending_);
}

// The ring gives bytes or -errno. A receive of nothing is the end of the stream; a stream socket
// that takes nothing will take nothing later. A send the kernel answers with EAGAIN found the
// socket full without waiting for room (it does so for a client that ended its own side): the
// ring polls the socket until it takes more, and the send goes again.
void RingTransport::Pending::complete(int result) noexcept {
  if (std::exchange(awaitingRoom_, false) && result >= 0) {
    transport_.ring_.send(transport_.handle(), transport_.message_, *this);
    return;
  }
  if (sending_ && result == -EAGAIN) {
    awaitingRoom_ = true;
    transport_.ring_.waitWritable(transport_.handle(), *this);
    return;
  }
  boost::system::error_code ec;
  if (result < 0) {
    ec = boost::system::error_code(-result, boost::system::system_category());
  } else if (result == 0) {
    if (sending_) {
      ec = net::error::broken_pipe;
    } else {
      ec = net::error::eof;
    }
  }
  // The waiter may end the connection, and this object with it: nothing here is touched after.
  waiter_->complete(ec, result > 0 ? static_cast<std::size_t>(result) : 0);
}

}  // namespace engine
