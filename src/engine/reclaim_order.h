// Which waiting connection makes room at the connection cap for a client in the listen backlog.
// Those whose ending costs an honest client least go first, so that connections held without
// finishing a request give up their own places before anyone else's:
//   1. a head begun ServerLimits::headStall ago or more and still unfinished, oldest first byte
//      first: a client sends its head at once, one that stops or trickles holds a place without
//      progress;
//   2. a connection that has sent nothing for ServerLimits::firstByteGrace or more, oldest first;
//   3. a head begun less than headStall ago, oldest first byte first;
//   4. a connection accepted less than firstByteGrace ago that has sent nothing yet, oldest
//      first: a client that has just reconnected, its request on its way, is not taken for the
//      next newcomer while anything above is left;
//   5. last, a connection that completed a request and waits for the next one (or lingers after
//      its last reply), idle longest first: closing it costs its client only the connection.
// Connections reading a body or being answered are never taken.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/idle_connections.h"
#include "engine/server_limits.h"

namespace engine {

struct ReclaimChoice {
  std::size_t context = 0;  // which of the contexts' lists
  IdleConnections::Wait wait = IdleConnections::Wait::kNextRequest;
  // The bound for IdleConnections::reclaimOldest: the list may have changed since it was looked at.
  IdleConnections::Clock::time_point notAfter = IdleConnections::Clock::time_point::max();
};

// The connection to end at `now`, over the lists of every context (read from any thread); none
// when no connection waits for its client.
std::optional<ReclaimChoice> chooseReclaim(std::span<const IdleConnections> contexts,
                                           IdleConnections::Clock::time_point now, const ServerLimits& limits);

}  // namespace engine
