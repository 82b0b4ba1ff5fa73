// The client of one connection as the handlers that await see it: when the current request had
// been read, and whether a reply can still reach it. The connection owns it and hands it to those
// handlers; it is safe to ask from any thread while the handler runs.
#pragma once

#include <chrono>

namespace http {

// What the connection can tell of its client's side at the moment it is asked (the engine's
// transport answers, from its socket or, in tests, from memory).
class Peer {
 public:
  // See Client::reset().
  virtual bool reset() const = 0;

 protected:
  Peer() = default;
  ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
};

class Client {
 public:
  using Clock = std::chrono::steady_clock;

  // A client with no connection: never gone, its request read at the latest time there is.
  Client() = default;
  // The client as `peer` tells of it; `peer` must outlive the client.
  explicit Client(const Peer& peer) : peer_(&peer) {}

  // A time no earlier than the moment the request had been read whole, set by the connection
  // before a handler that awaits is called. Anything checked after it was checked after the
  // client sent the request. Unset it is the latest time there is, so that nothing checked
  // earlier passes for it.
  Clock::time_point readAt() const { return readAt_; }
  void setReadAt(Clock::time_point readAt) { readAt_ = readAt; }

  // True when the connection was reset or failed: no reply can reach the client any more. A
  // client that only ended its side (nc -N, HTTP/1.0 tools) still reads the reply, so the work it
  // asked for is carried out. One that closed looks the same as those until the service writes
  // to it and meets its reset: no socket tells the two apart before that.
  bool reset() const { return peer_ != nullptr && peer_->reset(); }

 private:
  const Peer* peer_ = nullptr;
  Clock::time_point readAt_ = Clock::time_point::max();
};

}  // namespace http
