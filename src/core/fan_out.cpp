#include "core/fan_out.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace core {
namespace {

// Shared with the helpers, which may outlive the call; `step` is only reached while the call waits.
struct FanOutState {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* step = nullptr;
  std::mutex mu;
  std::condition_variable allDone;
  std::size_t next = 0;  // guarded by mu
  std::size_t done = 0;  // guarded by mu

  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mu);
        if (next == n) return;
        i = next++;
      }
      (*step)(i);
      std::lock_guard lock(mu);
      if (++done == n) allDone.notify_all();
    }
  }
};

}  // namespace

void fanOut(std::size_t n, std::size_t helpers, const Spawn& spawn, const std::function<void(std::size_t)>& step) {
  if (n == 0) return;
  auto state = std::make_shared<FanOutState>();
  state->n = n;
  state->step = &step;
  if (spawn) {
    for (std::size_t h = 0; h < helpers && h + 1 < n; ++h) spawn([state] { state->work(); });
  }
  state->work();
  std::unique_lock lock(state->mu);
  state->allDone.wait(lock, [&] { return state->done == n; });
}

}  // namespace core
