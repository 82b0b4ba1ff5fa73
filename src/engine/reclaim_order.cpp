#include "engine/reclaim_order.h"

#include <chrono>

namespace engine {

std::optional<ReclaimChoice> chooseReclaim(std::span<const IdleConnections> contexts,
                                           IdleConnections::Clock::time_point now, const ServerLimits& limits) {
  using Wait = IdleConnections::Wait;
  using Clock = IdleConnections::Clock;
  struct Rank {
    Wait wait;
    std::chrono::milliseconds waitedAtLeast;
  };
  const Rank ranks[] = {{Wait::kHead, limits.headStall},
                        {Wait::kFirstByte, limits.firstByteGrace},
                        {Wait::kHead, {}},
                        {Wait::kFirstByte, {}},
                        {Wait::kNextRequest, {}}};
  for (const Rank& rank : ranks) {
    const Clock::time_point notAfter = rank.waitedAtLeast.count() > 0 ? now - rank.waitedAtLeast
                                                                      : Clock::time_point::max();
    std::optional<ReclaimChoice> choice;
    Clock::time_point oldest = Clock::time_point::max();
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      const Clock::time_point since = contexts[i].oldest(rank.wait);
      if (since <= notAfter && since < oldest) {
        oldest = since;
        choice = ReclaimChoice{i, rank.wait, notAfter};
      }
    }
    if (choice) return choice;
  }
  return std::nullopt;
}

}  // namespace engine
