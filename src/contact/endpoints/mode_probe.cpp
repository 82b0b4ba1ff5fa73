#include "contact/endpoints/mode_probe.h"

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace contact::endpoints {
namespace net = boost::asio;

namespace {

using Signature = void(media::ContactMode);
using Handler = net::any_completion_handler<Signature>;

struct Waiter {
  Handler handler;
  // The handler's executor (the caller's I/O executor), kept busy until the result is posted to
  // it, so that its event loop does not run out of work while the caller waits.
  net::any_io_executor work;
};

}  // namespace

struct ModeProbe::State {
  explicit State(Probe p) : probe(std::move(p)) {}

  const Probe probe;
  std::mutex mu;
  std::vector<Waiter> waiting;  // guarded by mu: callers whose probe has not started yet
  bool probing = false;         // guarded by mu: a probe round is posted or running on the pool
  std::vector<Waiter> batch;    // the running round's callers; only one round runs at a time
};

namespace {

using StatePtr = std::shared_ptr<ModeProbe::State>;

// Posts `mode` once to each executor of the batch, for all of its callers together: one hand-over
// per I/O thread rather than one per caller. Posted, never run here: the callers resume on their
// own executors, not on the pool.
void deliver(std::vector<Waiter>& batch, const media::ContactMode& mode) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].handler) continue;  // went with the group of an earlier caller
    std::vector<Handler> group;
    for (std::size_t j = i; j < batch.size(); ++j)
      if (batch[j].handler && batch[j].work == batch[i].work) group.push_back(std::move(batch[j].handler));
    net::post(batch[i].work, [group = std::move(group), mode]() mutable {
      for (Handler& h : group) std::move(h)(mode);
    });
  }
}

// One round on the pool: takes every caller waiting now, probes once for all of them, and posts
// another round if callers arrived meanwhile. A round per post rather than a loop, so that a
// steady stream of callers never holds a pool thread for good.
void probeRound(StatePtr s, http::BlockingPool::executor_type pool) {
  {
    const std::lock_guard lock(s->mu);
    s->batch.swap(s->waiting);  // both keep their capacity from round to round
  }
  // Every caller of the batch queued before this point, so the probe starts after each asked.
  const media::ContactMode mode = s->probe();
  deliver(s->batch, mode);
  s->batch.clear();
  {
    const std::lock_guard lock(s->mu);
    // Cleared under the lock: a caller that queued after the swap either sees the flag still set
    // and is taken by the next round, or finds it clear and posts a round itself.
    if (s->waiting.empty()) {
      s->probing = false;
      return;
    }
  }
  net::post(pool, [s = std::move(s), pool]() mutable { probeRound(std::move(s), pool); });
}

struct Initiation {
  StatePtr state;
  http::BlockingPool::executor_type pool;

  template <class CompletionHandler>
  void operator()(CompletionHandler&& handler) {
    net::any_io_executor work =
        net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    bool startRound = false;
    {
      const std::lock_guard lock(state->mu);
      state->waiting.push_back(Waiter{std::forward<CompletionHandler>(handler), std::move(work)});
      startRound = !std::exchange(state->probing, true);
    }
    if (startRound) net::post(pool, [s = state, p = pool]() mutable { probeRound(std::move(s), p); });
  }
};

}  // namespace

ModeProbe::ModeProbe(Probe probe, http::BlockingPool& blocking)
    : state_(std::make_shared<State>(std::move(probe))), pool_(blocking.get_executor()) {}

ModeProbe::~ModeProbe() = default;

net::awaitable<media::ContactMode> ModeProbe::resolve() {
  return net::async_initiate<const net::use_awaitable_t<>&, Signature>(Initiation{state_, pool_}, net::use_awaitable);
}

}  // namespace contact::endpoints
