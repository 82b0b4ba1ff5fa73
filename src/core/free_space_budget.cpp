#include "core/free_space_budget.h"

#include <algorithm>
#include <utility>

#include "core/files.h"

namespace core {

namespace {
// The share of a disk's free space the holders may take.
constexpr std::uint64_t kShareOfFree = 4;
}  // namespace

FreeSpaceBudget::FreeSpaceBudget(std::string dir, std::uint64_t limit, FreeSpace freeSpace)
    : ByteBudget(0),
      dir_(std::move(dir)),
      limit_(limit),
      freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpace(core::freeSpace)),
      nextLook_((std::chrono::steady_clock::now() + kRefreshEvery).time_since_epoch().count()) {
  resize(roomNow());
}

void FreeSpaceBudget::refreshAt(std::chrono::steady_clock::time_point now) {
  const auto ticks = now.time_since_epoch().count();
  auto next = nextLook_.load(std::memory_order_relaxed);
  // One caller looks; the others that come in the same second keep the total as it is.
  if (ticks < next || !nextLook_.compare_exchange_strong(next, (now + kRefreshEvery).time_since_epoch().count(),
                                                         std::memory_order_relaxed)) {
    return;
  }
  resize(roomNow());
}

std::uint64_t FreeSpaceBudget::roomNow() const {
  const Result<std::uint64_t> free = freeSpace_(dir_);
  // What the holders hold is on that disk too: without it, this much more would be free.
  return free ? std::min(limit_, (*free + held()) / kShareOfFree) : 0;
}

}  // namespace core
