// One accepted connection, served by one coroutine for its whole life: requests are read one
// after the other (pipelined ones wait in the buffer and are answered in order), each answered
// with one reply, until the peer closes, a reply closes, the stream fails, or the connection
// overstays a time-out of ServerLimits (a header not complete in time, a body read or reply write
// without progress, a kept-alive connection idle too long): then it is closed without a reply.
// A body that the reply does not need is read and dropped after the reply, not before it; a
// reply that closes with request bytes unread is followed by a lingering close (its sending side
// shut down, what still arrives dropped for a bounded time), so that no reset destroys it.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "engine/header_budget.h"
#include "engine/host_check.h"
#include "engine/server_limits.h"
#include "engine/transport.h"
#include "engine/watchdog.h"
#include "http/dispatch.h"

namespace engine {

class IdleConnections;

// What every connection of a server shares; read only while serving.
struct ConnectionSettings {
  http::Dispatch dispatch;  // the routes, and where large bodies' work runs
  ServerLimits limits;
  HostCheck hostCheck;
  // What incomplete headers may hold beyond each connection's free allowance; null: no bound but
  // the header limit.
  HeaderBudget* headerBudget = nullptr;
};

// Called when a connection has ended, with what a handler threw (null when nothing did).
using ConnectionEnded = std::function<void(std::exception_ptr)>;

// Starts serving the socket of `transport`; call it on the thread of the socket's I/O context.
// `settings` must outlive the connection; `watchdog` belongs to the socket's I/O context (an
// unstarted one applies no time-outs), and so does `idle` when given (where the connection is
// listed while it waits only for its client; null: it is never reclaimed). Socket and stream
// errors end the connection quietly. `ended` is called when it ends, but not when it is destroyed
// with its I/O context or its transports.
void serveConnection(std::unique_ptr<Transport> transport, const ConnectionSettings& settings, Watchdog& watchdog,
                     IdleConnections* idle, ConnectionEnded ended);

}  // namespace engine
