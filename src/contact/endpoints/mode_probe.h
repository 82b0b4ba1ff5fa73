// The contact mode under "auto", resolved on the blocking pool with one status query shared by
// every request that asked while it was pending. The query stays off the I/O threads (a hung
// mount must not stall their connections), and under load one query serves a whole batch of
// requests instead of one hop to the pool per request.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "contact/media/contact_mode.h"
#include "http/blocking.h"

namespace contact::endpoints {

class ModeProbe {
 public:
  // Queries the file system; runs on a thread of the blocking pool.
  using Probe = std::function<media::ContactMode()>;

  // `blocking` must outlive every pending resolve(); the probe is kept by the object and by the
  // work it posts, so the object may go while a probe runs.
  ModeProbe(Probe probe, http::BlockingPool& blocking);
  ~ModeProbe();
  ModeProbe(const ModeProbe&) = delete;
  ModeProbe& operator=(const ModeProbe&) = delete;

  // The result of a probe that starts after this call, never one already running: a change on
  // disk made before the call is always seen. Callers that wait at the same time share one probe.
  // Completes on the caller's executor. Thread-safe.
  boost::asio::awaitable<media::ContactMode> resolve();

  struct State;  // the waiting callers and the probe, shared with the work on the pool

 private:
  std::shared_ptr<State> state_;
  http::BlockingPool::executor_type pool_;
};

}  // namespace contact::endpoints
