// How the connections of one I/O thread move their bytes, chosen once for the thread: through an
// io_uring where the system offers one and the server wants it, else through the reactor.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/transport.h"

namespace http {

// How the connections move their bytes.
enum class SocketIo {
  kRingWhereOffered,  // through an io_uring per I/O thread where the system offers one; else kReactor
  kReactor,           // a system call per read and per write, readiness from epoll
};

class Transports {
 public:
  // The transports of `context`'s connections; call it on the context's thread. Destroy it once
  // the context has stopped for good and before the context: connections waiting on a ring are
  // destroyed with it. `yieldBeforeSleep` is the ring's (see IoRing::open).
  static std::unique_ptr<Transports> open(boost::asio::io_context& context, SocketIo wanted, bool yieldBeforeSleep);

  virtual ~Transports() = default;
  // The transport of a socket accepted for this thread's context.
  virtual std::unique_ptr<Transport> adopt(boost::asio::ip::tcp::socket socket) = 0;
};

}  // namespace http
