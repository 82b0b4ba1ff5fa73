// The heartbeat on a thread of its own. On a shared pool its writes would queue behind whatever
// else runs there: with hundreds of contact reads in flight, the write due at 60 s came at 69 s.
// Here nothing but the heartbeat's timer and its writes ever runs on the thread.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/clock.h"
#include "service/liveness.h"
#include "service/server_record.h"

namespace service {

class HeartbeatThread {
 public:
  // Starts the thread and the heartbeat on it: the first write falls one period from now.
  // `server` and `clock` must outlive this object.
  HeartbeatThread(const ServerRecord& server, const core::Clock& clock,
                  std::chrono::milliseconds period = kHeartbeatPeriod);
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;
  // Stops the heartbeat and joins the thread (after a write in progress, if any).
  ~HeartbeatThread();

 private:
  boost::asio::io_context context_;
  std::optional<Heartbeat> heartbeat_;
  std::thread thread_;
};

}  // namespace service
