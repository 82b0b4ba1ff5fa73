// The socket's bytes through the I/O thread's epoll set (see EventPoll): a system call per read
// and per write while the socket is ready, none while it is known not to be.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "engine/event_poll.h"
#include "engine/transport.h"

namespace engine {

class PollTransport final : public Transport, private EventPoll::Watcher {
 public:
  // `poll` belongs to the socket's I/O context and must outlive the transport. When the set
  // refuses the socket, every operation fails.
  PollTransport(boost::asio::ip::tcp::socket socket, EventPoll& poll);
  ~PollTransport() override;

  void receive(boost::asio::mutable_buffer space, Waiter& waiter) override;
  void send(const Pieces& pieces, Waiter& waiter) override;
  std::size_t sendAtOnce(const Pieces& pieces, boost::system::error_code& ec) override;
  void stop() override;

 private:
  enum class Operation { kNone, kReceive, kSend };

  void ready(std::uint32_t events) noexcept override;
  void completeDeferred() noexcept override;
  void abandon() noexcept override;

  // Tries the waiting operation once; true when it is over (ec_ and bytes_ say how).
  bool attempt() noexcept;
  // Hands the outcome to the waiter. The waiter may end the connection, and this object with
  // it: nothing here is touched after.
  void finish() noexcept;
  // Starts the operation that the caller set up: it completes in the set's turn when the socket
  // takes it at once, else it waits for readiness.
  void start();

  EventPoll& poll_;
  bool added_;
  // What the socket is known to do without blocking, as far as the last events and system calls
  // tell. A read that returns less than it asked for empties the socket (its end of stream, once
  // reported, is never missed: reads never block after it).
  bool readable_ = true;
  bool writable_ = true;
  bool peerEnded_ = false;
  Operation operation_ = Operation::kNone;
  bool waiting_ = false;  // the operation waits for readiness (else it is deferred, or there is none)
  Waiter* waiter_ = nullptr;
  boost::asio::mutable_buffer space_;  // what a receive reads into
  std::array<iovec, 2> pieces_{};      // what a send sends
  boost::system::error_code ec_;
  std::size_t bytes_ = 0;
};

}  // namespace engine
