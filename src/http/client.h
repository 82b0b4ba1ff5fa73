// The client of one connection as the handlers that await see it: when the current request had
// been read, and whether the client is still there. The connection owns it and hands it to those
// handlers; it is safe to ask from any thread while the handler runs.
#pragma once

#include <chrono>

namespace http {

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // A client with no connection: never gone, its request read at the latest time there is.
  Client() = default;
  // The client at the other end of `socket` (a connected socket the caller keeps open).
  explicit Client(int socket) : socket_(socket) {}

  // A time no earlier than the moment the request had been read whole, set by the connection
  // before a handler that awaits is called. Anything checked after it was checked after the
  // client sent the request. Unset it is the latest time there is, so that nothing checked
  // earlier passes for it.
  Clock::time_point readAt() const { return readAt_; }
  void setReadAt(Clock::time_point readAt) { readAt_ = readAt; }

  // True when the client can send no more: it closed or half-closed its side (its end of stream
  // is seen even behind bytes still queued, such as padding or a pipelined request) or reset the
  // connection. Work that serves only this client (an anonymous read) is not worth doing then.
  bool gone() const;

  // True when the connection was reset or failed: no reply can reach the client any more. A
  // client that only ended its side still reads the reply, so work it asked for (a send) is
  // carried out.
  bool reset() const;

 private:
  int socket_ = -1;
  Clock::time_point readAt_ = Clock::time_point::max();
};

}  // namespace http
