// What the parts of one connection share: its transport, its deadline on the watchdog, its place
// among the idle connections, and what has happened to its stream. The parts that read, write
// and linger each hold it; the connection owns it, and is the one watched and listed.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "engine/idle_connections.h"
#include "engine/server_limits.h"
#include "engine/transport.h"
#include "engine/watchdog.h"

namespace engine {

class ConnectionLine {
 public:
  // `watched` and `entry` are the connection itself; `idle` null: it is never listed.
  ConnectionLine(std::unique_ptr<Transport> transport, const ServerLimits& limits, Watchdog& watchdog,
                 Watchdog::Watched& watched, IdleConnections* idle, IdleConnections::Entry& entry)
      : transport_(std::move(transport)),
        limits_(limits),
        watchdog_(watchdog),
        watched_(watched),
        idle_(idle),
        entry_(entry) {
    watchdog_.watch(watched_);
  }
  ~ConnectionLine() { leaveIdle(); }
  ConnectionLine(const ConnectionLine&) = delete;
  ConnectionLine& operator=(const ConnectionLine&) = delete;

  Transport& transport() const { return *transport_; }
  const ServerLimits& limits() const { return limits_; }

  // The next step must make progress within `time` (from the watchdog's now), by `at`, or never.
  void deadlineIn(std::chrono::milliseconds time) { watched_.deadline = watchdog_.now() + time; }
  void deadlineAt(Watchdog::Clock::time_point at) { watched_.deadline = at; }
  void noDeadline() { watched_.deadline = Watchdog::kNever; }
  Watchdog::Clock::time_point now() const { return watchdog_.now(); }

  // The connection waits only for its client (`wait` says for what), or no longer does.
  void waitFor(IdleConnections::Wait wait) {
    if (idle_ != nullptr) idle_->enter(entry_, wait);
  }
  void arrived() {
    if (idle_ != nullptr) idle_->arrived(entry_);
  }
  void leaveIdle() {
    if (idle_ != nullptr) idle_->leave(entry_);
  }

  // The deadline passed, or the server reclaimed the connection: pending and later I/O fails.
  void expire() {
    expired_ = true;
    transport_->stop();
  }
  bool expired() const { return expired_; }
  // A read found the client's end of stream.
  void peerEnded() { peerEnded_ = true; }
  bool hasPeerEnded() const { return peerEnded_; }

 private:
  std::unique_ptr<Transport> transport_;
  const ServerLimits& limits_;
  Watchdog& watchdog_;
  Watchdog::Watched& watched_;
  IdleConnections* idle_;
  IdleConnections::Entry& entry_;
  bool expired_ = false;
  bool peerEnded_ = false;
};

}  // namespace engine
