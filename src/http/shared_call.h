// A blocking call that many waiters share: callers that ask while a call is pending get the
// result of one call on the blocking pool, which starts after each of them asked. The call stays
// off the I/O threads (it may block), and under load one call serves a whole batch of callers
// instead of one hop to the pool per caller.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/blocking.h"

namespace http {

template <class T>
class SharedCall {
 public:
  // The blocking call; runs on a thread of the blocking pool.
  using Call = std::function<T()>;

  // `blocking` must outlive every pending resolve(); the call is kept by the object and by the
  // work it posts, so the object may go while a call runs.
  SharedCall(Call call, BlockingPool& blocking)
      : state_(std::make_shared<State>(std::move(call))), pool_(blocking.get_executor()) {}
  SharedCall(const SharedCall&) = delete;
  SharedCall& operator=(const SharedCall&) = delete;

  // The result of a call that starts after this one, never of one already running: a change
  // made before the call is always seen. Callers that wait at the same time share one call.
  // Completes on the caller's executor. Thread-safe.
  boost::asio::awaitable<T> resolve() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(Initiation{state_, pool_},
                                                                                       boost::asio::use_awaitable);
  }

 private:
  using Executor = BlockingPool::executor_type;
  using Handler = boost::asio::any_completion_handler<void(T)>;

  struct Waiter {
    Handler handler;
    // The handler's executor (the caller's I/O executor), kept busy until the result is posted
    // to it, so that its event loop does not run out of work while the caller waits.
    boost::asio::any_io_executor work;
  };

  // The waiting callers and the call, shared with the work on the pool.
  struct State {
    explicit State(Call c) : call(std::move(c)) {}

    const Call call;
    std::mutex mu;
    std::vector<Waiter> waiting;  // guarded by mu: callers whose call has not started yet
    bool calling = false;         // guarded by mu: a round is posted or running on the pool
    std::vector<Waiter> batch;    // the running round's callers; only one round runs at a time
  };
  using StatePtr = std::shared_ptr<State>;

  // Posts `result` once to each executor of the batch, for all of its callers together: one
  // hand-over per I/O thread rather than one per caller. Posted, never run here: the callers
  // resume on their own executors, not on the pool.
  static void deliver(std::vector<Waiter>& batch, const T& result) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].handler) continue;  // went with the group of an earlier caller
      std::vector<Handler> group;
      for (std::size_t j = i; j < batch.size(); ++j)
        if (batch[j].handler && batch[j].work == batch[i].work) group.push_back(std::move(batch[j].handler));
      boost::asio::post(batch[i].work, [group = std::move(group), result]() mutable {
        for (Handler& h : group) std::move(h)(result);
      });
    }
  }

  // One round on the pool: takes every caller waiting now, calls once for all of them, and
  // posts another round if callers arrived meanwhile. A round per post rather than a loop, so
  // that a steady stream of callers never holds a pool thread for good.
  static void round(StatePtr s, Executor pool) {
    {
      const std::lock_guard lock(s->mu);
      s->batch.swap(s->waiting);  // both keep their capacity from round to round
    }
    // Every caller of the batch queued before this point, so the call starts after each asked.
    const T result = s->call();
    deliver(s->batch, result);
    s->batch.clear();
    {
      const std::lock_guard lock(s->mu);
      // Cleared under the lock: a caller that queued after the swap either sees the flag still
      // set and is taken by the next round, or finds it clear and posts a round itself.
      if (s->waiting.empty()) {
        s->calling = false;
        return;
      }
    }
    boost::asio::post(pool, [s = std::move(s), pool]() mutable { round(std::move(s), pool); });
  }

  struct Initiation {
    StatePtr state;
    Executor pool;

    template <class CompletionHandler>
    void operator()(CompletionHandler&& handler) {
      boost::asio::any_io_executor work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                              boost::asio::execution::outstanding_work.tracked);
      bool startRound = false;
      {
        const std::lock_guard lock(state->mu);
        state->waiting.push_back(Waiter{std::forward<CompletionHandler>(handler), std::move(work)});
        startRound = !std::exchange(state->calling, true);
      }
      if (startRound) boost::asio::post(pool, [s = state, p = pool]() mutable { round(std::move(s), p); });
    }
  };

  StatePtr state_;
  Executor pool_;
};

}  // namespace http
