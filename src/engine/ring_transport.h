// The socket's bytes through the I/O thread's io_uring (see IoRing): what the connections queue
// during a turn of the event loop goes to the kernel with one system call.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>

#include <boost/asio/ip/tcp.hpp>

#include "engine/io_ring.h"
#include "engine/transport.h"

namespace engine {

class RingTransport final : public Transport {
 public:
  // `ring` belongs to the socket's I/O context and must outlive the transport.
  RingTransport(boost::asio::ip::tcp::socket socket, IoRing& ring);

  void receive(boost::asio::mutable_buffer space, Waiter& waiter) override;
  void send(const Pieces& pieces, Waiter& waiter) override;

 private:
  // The one operation in the ring; hands its result on to the waiter.
  class Pending final : public IoRing::Operation {
   public:
    explicit Pending(RingTransport& transport) : transport_(transport) {}

    void start(Waiter& waiter, bool sending) {
      waiter_ = &waiter;
      sending_ = sending;
    }

   private:
    void complete(int result) noexcept override;
    void abandon() noexcept override { waiter_->abandon(); }

    RingTransport& transport_;
    Waiter* waiter_ = nullptr;
    bool sending_ = false;
    bool awaitingRoom_ = false;  // a send found the socket full: the ring polls it for room
  };

  IoRing& ring_;
  Pending pending_;
  std::array<iovec, 2> pieces_{};  // what a send sends
  msghdr message_{};
};

}  // namespace engine
