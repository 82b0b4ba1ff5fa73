// The service object: built once by main before the listener opens, read by the key check, the
// liveness handlers and the heartbeat, and never changed afterwards (except the lock state of mu).
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>

namespace service {

// The start instant on both clocks: the wall clock for "started_at", the monotonic clock for
// uptime.
struct StartInstant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

struct ServerRecord {
  mutable std::shared_mutex mu;  // guards apiKey; only its shared side is ever taken
  std::string apiKey;
  StartInstant startAt;
  std::string stateDir;
  std::string bindText;  // the "bind" option exactly as typed
};

}  // namespace service
