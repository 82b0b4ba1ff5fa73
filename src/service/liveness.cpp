#include "service/liveness.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files.h"
#include "core/paths.h"
#include "core/time_format.h"
#include "http/reply.h"
#include "json/frame.h"
#include "json/writer.h"

namespace service {
namespace {

namespace net = boost::asio;

}  // namespace

namespace {

// Opens a liveness record and writes the members every one of them has, with "last_heartbeat"
// at its place among them when given; the caller adds what sorts after "service_id" and closes.
void writeRecordHead(json::Writer& w, std::string_view listenAddr, int pid,
                     std::optional<std::string_view> lastHeartbeat = std::nullopt) {
  w.beginObject().key("alive").boolean(true);
  if (lastHeartbeat) w.key("last_heartbeat").string(*lastHeartbeat);
  w.key("listen_addr").string(listenAddr).key("pid").integer(pid).key("service_id").string(kServiceId);
}

}  // namespace

std::string startRecord(const ServerRecord& server, std::string_view listenAddr, int pid) {
  std::string out;
  json::Writer w(out);
  writeRecordHead(w, listenAddr, pid);
  w.key("started_at").string(core::rfc3339Utc(server.startAt.wall)).endObject();
  return out;
}

std::string heartbeatRecord(const ServerRecord& server, std::chrono::system_clock::time_point now, int pid) {
  std::string out;
  json::Writer w(out);
  writeRecordHead(w, server.bindText, pid, core::rfc3339Utc(now));
  w.endObject();
  return out;
}

void writeState(const ServerRecord& server, std::string_view record) noexcept {
  try {
    // Failures are ignored by design: the next write tries again. Each write replaces its file
    // atomically where the directory takes new files, unsynced: the files describe the running
    // process, and a sync would delay them. A directory that a supervisor locked after making
    // the files gets them rewritten in place, so what it watches stays current.
    (void)core::replaceOrRewrite(core::pathJoin({server.stateDir, kHeartbeatFileName}), record);
    (void)core::replaceOrRewrite(core::pathJoin({server.stateDir, kPidFileName}), std::to_string(::getpid()));
  } catch (...) {
    // Out of memory while building the paths: skip this write like any other failure.
  }
}

namespace {

enum class HealthHole { kUptime };
using HealthFrame = json::Frame<HealthHole>;

// The health reply with its one changing value left open; fixed once the record is complete.
HealthFrame healthFrame(const ServerRecord& server, int pid) {
  return HealthFrame([&](json::Writer& w, HealthFrame::Holes& holes) {
    writeRecordHead(w, server.bindText, pid);
    w.key("uptime_s");
    holes.hole(w, HealthHole::kUptime);
    w.endObject();
  });
}

std::string healthBodyFrom(const HealthFrame& frame, std::int64_t uptime) {
  std::string body;
  // At most 20 digits, and the line feed.
  body.reserve(frame.fixedBytes() + 21);
  frame.appendTo(body, [uptime](HealthHole, json::Writer& w) { w.integer(uptime); });
  body.push_back('\n');
  return body;
}

std::int64_t uptimeSeconds(const ServerRecord& server, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - server.startAt.mono).count();
}

}  // namespace

std::string healthBody(const ServerRecord& server, std::chrono::steady_clock::time_point now, int pid) {
  return healthBodyFrom(healthFrame(server, pid), uptimeSeconds(server, now));
}

http::Handler healthHandler(const ServerRecord& server, const core::Clock& clock) {
  // The process id cannot change in a process that never forks, and the bind text is final
  // before routes are made: both are encoded once, which saves a system call and most of the
  // encoding per request.
  return [&server, &clock, frame = healthFrame(server, static_cast<int>(::getpid()))](const http::Request&) {
    http::Reply reply;
    reply.contentType = http::kJsonContentType;
    reply.body = healthBodyFrom(frame, uptimeSeconds(server, clock.monoNow()));
    return reply;
  };
}

struct Heartbeat::State {
  State(net::any_io_executor ex, const ServerRecord& s, const core::Clock& c, std::chrono::milliseconds p)
      : timer(net::make_strand(std::move(ex))), server(s), clock(c), period(p) {}

  net::steady_timer timer;  // on a strand: the loop and the stop never run at once
  const ServerRecord& server;
  const core::Clock& clock;
  const std::chrono::milliseconds period;
  bool stopped = false;  // touched only on the executor
};

namespace {

net::awaitable<void> heartbeatLoop(std::shared_ptr<Heartbeat::State> s) {
  using std::chrono::steady_clock;
  const steady_clock::time_point start = steady_clock::now();
  const steady_clock::duration period = s->period;
  std::int64_t tick = 1;  // the tick waited for: due at start + tick * period
  for (;;) {
    s->timer.expires_at(start + tick * period);
    auto [ec] = co_await s->timer.async_wait(net::as_tuple(net::use_awaitable));
    if (s->stopped) co_return;
    if (ec) continue;  // woken early: wait again for the same tick

    writeState(s->server, heartbeatRecord(s->server, s->clock.wallNow(), ::getpid()));

    // Ticks that fell due during the write: one is delivered at once, the others are dropped.
    const std::int64_t due = (steady_clock::now() - start) / period;
    tick = std::max(tick + 1, due);
  }
}

}  // namespace

Heartbeat::Heartbeat(net::any_io_executor executor, const ServerRecord& server, const core::Clock& clock,
                     std::chrono::milliseconds period)
    : state_(std::make_shared<State>(std::move(executor), server, clock, period)) {}

Heartbeat::~Heartbeat() {
  net::post(state_->timer.get_executor(), [s = state_] {
    s->stopped = true;
    s->timer.cancel();
  });
}

void Heartbeat::start() {
  net::co_spawn(state_->timer.get_executor(), heartbeatLoop(state_), [](std::exception_ptr) {
    // The loop ends only when stopped; nothing inside it throws past writeState.
  });
}

}  // namespace service
