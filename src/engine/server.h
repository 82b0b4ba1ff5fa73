// The HTTP/1.1 server: one acceptor, connections spread round robin over one I/O context per
// thread (each with an io_uring for its connections' reads and writes where the system offers
// one, see SocketIo), one coroutine per connection (keep-alive, pipelining, chunked bodies,
// "Expect: 100-continue", body limits that cut). Malformed HTTP gets a 400 and the connection is
// closed. A connection that holds its socket without progress is closed after the time-outs of
// ServerLimits (each I/O context sweeps its connections about once a second); past the
// connection cap, new connections wait in the listen backlog until one ends. On a loopback
// listener a Host that does not name loopback gets 421 before routing (see HostCheck).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine/server_limits.h"
#include "engine/transports.h"
#include "http/blocking.h"
#include "http/router.h"

namespace engine {

class Server {
 public:
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Opens the listener on `bindAddress` ("host:port"; an empty host means every address; port 0
  // lets the system choose). The error text is the system's reason. `ioThreads` == 0 means one
  // I/O thread per CPU this process may run on (its affinity mask, so a pinned process gets as
  // many threads as it has cores), fewer when an eighth of the open-files limit cannot pay for
  // their own descriptors. `router` must outlive the server. Answer-now handlers with a
  // large body run on `largeBodies` when given (it must outlive the server).
  [[nodiscard]] static core::Result<Server> listen(std::string_view bindAddress, const http::Router& router,
                                                   std::size_t ioThreads, const ServerLimits& limits = {},
                                                   http::BlockingPool* largeBodies = nullptr,
                                                   SocketIo socketIo = SocketIo::kRingWhereOffered);

  // The listener's actual local address as "host:port" ("[v6]:port" for IPv6).
  std::string localAddress() const;

  // Serves until accepting fails with an error that is not temporary; returns that error.
  // Temporary accept errors are logged and retried with back-off.
  [[nodiscard]] core::Status run();

  // Stops serving (for in-process tests); run() then returns success.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
