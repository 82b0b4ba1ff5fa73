// The socket of one connection as the connection sees it: receive, send, and the few controls
// around them. How the bytes reach the kernel is the implementation's business: through the I/O
// thread's io_uring (RingTransport) or through its epoll set (PollTransport). Which one the
// connections of a thread get is chosen once per thread (Transports); a connection never asks.
// A connection has at most one operation in flight at a time, and everything happens on the
// thread of the socket's I/O context.
//
// The transport owns the socket's descriptor, taken out of the asio reactor that accepted it:
// left there, every byte a client sends would also wake that reactor for a socket nobody waits
// on through it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/client.h"

namespace engine {

class Transport : public http::Peer {
 public:
  // What waits for an operation. Exactly one of complete() and abandon() is called, once.
  class Waiter {
   public:
    // The outcome: the error that ended the operation (the end of the stream is
    // boost::asio::error::eof), or none, and the bytes moved.
    virtual void complete(const boost::system::error_code& ec, std::size_t bytes) noexcept = 0;
    // The I/O thread goes away with the operation pending: whatever waits must be destroyed now,
    // without running.
    virtual void abandon() noexcept = 0;

   protected:
    Waiter() = default;
    ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
  };

  // At most two pieces go out in one send (a reply's head and its body).
  using Pieces = std::array<boost::asio::const_buffer, 2>;

  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads at most space.size() bytes. `space` and `waiter` must stay until the operation ends.
  virtual void receive(boost::asio::mutable_buffer space, Waiter& waiter) = 0;
  // Sends from `pieces`; it may complete with fewer bytes than they hold. What they point to and
  // `waiter` must stay until the operation ends.
  virtual void send(const Pieces& pieces, Waiter& waiter) = 0;
  // Sends what the socket takes without waiting and returns the bytes taken; `ec` is would_block
  // when the rest must wait for send(). As given here it takes nothing: what a transport hands to
  // the kernel in a batch (the ring) always waits for send().
  virtual std::size_t sendAtOnce(const Pieces& pieces, boost::system::error_code& ec);

  // True when the connection was reset or failed (see http::Client::reset()); asked of the socket.
  bool reset() const override;
  // True when the client's bytes wait to be read and it has not hung up: a request is on its
  // way to a read. Asked of the socket.
  virtual bool bytesWaiting() const;

  // The socket's descriptor (-1 for a transport without one).
  int handle() const { return handle_; }
  // The executor of the socket's I/O context.
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // Ends the sending side (what is queued still goes out).
  virtual void shutdownSend();
  // Ends both sides: the pending operation and later ones fail or find the end of the stream.
  virtual void stop();

 protected:
  // Takes `socket`'s descriptor (non-blocking from now on) out of its reactor.
  explicit Transport(boost::asio::ip::tcp::socket socket);
  // A transport with no socket (one in memory, for tests), on `executor`; it overrides every
  // operation that would touch the descriptor.
  explicit Transport(boost::asio::any_io_executor executor);

 private:
  boost::asio::any_io_executor executor_;
  int handle_;
};

// The pieces as the system's scatter-gather calls take them.
inline std::array<iovec, 2> iovecsOf(const Transport::Pieces& pieces) {
  return {{{const_cast<void*>(pieces[0].data()), pieces[0].size()},
           {const_cast<void*>(pieces[1].data()), pieces[1].size()}}};
}

}  // namespace engine
