// Liveness: the two state files by which supervisors see that the service runs, the heartbeat
// that rewrites them at a fixed rate, and GET /health.
//
// "heartbeat.json" holds the latest start or heartbeat record (compact JSON, keys in byte order,
// nothing after the closing brace); "svc.pid" holds the process id in decimal digits and nothing
// else. Both are replaced whole by a rename, so a reader never sees an empty or partial file and
// a symlink planted under either name is replaced, never followed. In a directory that takes no
// new files, the service's own (or root's) regular files are rewritten in place instead, never
// through a link: a reader may then catch the new bytes before the old tail, but never an
// empty file.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/clock.h"
#include "core/service_name.h"
#include "http/router.h"
#include "service/server_record.h"

namespace service {

inline constexpr std::string_view kServiceId = core::kServiceName;
inline constexpr std::string_view kHeartbeatFileName = "heartbeat.json";
inline constexpr std::string_view kPidFileName = "svc.pid";
inline constexpr std::array<std::string_view, 2> kStateFileNames = {kHeartbeatFileName, kPidFileName};
inline constexpr std::chrono::milliseconds kHeartbeatPeriod = std::chrono::seconds(60);

// The three liveness records share their members and one writer: each is
// {"alive":true,"listen_addr":...,"pid":...,"service_id":"vorn-web-agent"} with the member that
// dates it at its place in byte order.

// The start record, encoded:
// {"alive":true,"listen_addr":<listenAddr>,"pid":<pid>,"service_id":"vorn-web-agent",
//  "started_at":<server.startAt.wall as RFC 3339 UTC>}
std::string startRecord(const ServerRecord& server, std::string_view listenAddr, int pid);

// The heartbeat record, encoded:
// {"alive":true,"last_heartbeat":<now as RFC 3339 UTC>,"listen_addr":<server.bindText>,
//  "pid":<pid>,"service_id":"vorn-web-agent"}
std::string heartbeatRecord(const ServerRecord& server, std::chrono::system_clock::time_point now, int pid);

// Replaces "heartbeat.json" with `record` (an encoded record above) and "svc.pid" with this
// process's id, both in server.stateDir (see core::replaceOrRewrite). Every failure is ignored (the next write tries
// again); a failure with the first file does not keep the second from being written. Blocks on the file system.
void writeState(const ServerRecord& server, std::string_view record) noexcept;

// The body of GET /health with its line feed:
// {"alive":true,"listen_addr":<bindText>,"pid":<pid>,"service_id":"vorn-web-agent","uptime_s":<n>}
// where n is the whole seconds from server.startAt.mono to `now`, truncated.
std::string healthBody(const ServerRecord& server, std::chrono::steady_clock::time_point now, int pid);

// The handler of GET /health: 200, application/json, healthBody() for the clock's monotonic
// time and this process's id. Reads nothing of the request. `server` and `clock` must
// outlive the handler. REQUIRES: server.bindText is final (it is encoded once, here).
http::Handler healthHandler(const ServerRecord& server, const core::Clock& clock);

// Writes a heartbeat record with writeState every `period`, at a fixed rate measured from
// start(): the first write falls one period after start(). A tick that falls due while a write
// is still running is delivered right after it; further ones in that time are dropped. The timer
// and the writes run on `executor`, which should not be an I/O thread of the server, since the
// writes block on the file system. `server` and `clock` must outlive the executor's work.
class Heartbeat {
 public:
  Heartbeat(boost::asio::any_io_executor executor, const ServerRecord& server, const core::Clock& clock,
            std::chrono::milliseconds period = kHeartbeatPeriod);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Stops the loop: no write starts after the executor has run the stop.
  ~Heartbeat();

  // Starts the loop; call once.
  void start();

  struct State;  // shared by the object and its running loop

 private:
  std::shared_ptr<State> state_;
};

}  // namespace service
