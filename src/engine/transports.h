// How the connections of one I/O thread move their bytes, chosen once for the thread by its first
// connection: through an io_uring where the system offers one and the server wants it, else
// through the thread's epoll set.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/transport.h"

namespace engine {

class EventPoll;
class IoRing;

// How the connections move their bytes.
enum class SocketIo {
  kRingWhereOffered,  // through an io_uring per I/O thread where the system offers one; else kReactor
  kReactor,           // a system call per read and per write, readiness from epoll
};

class Transports {
 public:
  // The transports of `context`'s connections, or null when the thread's epoll set cannot be
  // opened (no descriptor left). The set is opened now, while descriptors are there; a ring is
  // opened with the first connection, so that an idle server maps none. `yieldBeforeSleep` is the
  // ring's (see IoRing::open). Destroy it once the context has stopped for good and before the
  // context: connections still waiting on it are destroyed with it.
  static std::unique_ptr<Transports> open(boost::asio::io_context& context, SocketIo wanted, bool yieldBeforeSleep);

  ~Transports();
  Transports(const Transports&) = delete;
  Transports& operator=(const Transports&) = delete;

  // The transport of a socket accepted for this thread's context; call it on the context's thread.
  std::unique_ptr<Transport> adopt(boost::asio::ip::tcp::socket socket);

 private:
  Transports(boost::asio::io_context& context, std::unique_ptr<EventPoll> poll, bool tryRing, bool yieldBeforeSleep);

  boost::asio::io_context& context_;
  // Declared before the ring, so that connections waiting on the ring go first.
  std::unique_ptr<EventPoll> poll_;
  std::unique_ptr<IoRing> ring_;
  bool tryRing_;  // the first connection tries to open the ring
  const bool yieldBeforeSleep_;
};

}  // namespace engine
