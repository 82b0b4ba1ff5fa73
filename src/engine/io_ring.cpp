#include "engine/io_ring.h"

#include <liburing.h>
#include <poll.h>
#include <sched.h>

#include <array>
#include <cerrno>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/intrusive/list.hpp>

#include "engine/turn_schedule.h"

namespace engine {

namespace {

namespace net = boost::asio;

// Submission queue entries: what may be queued between two submissions before one is made
// early (the rings are mapped into the process, so they are kept small). The completion queue
// holds what a few early submissions complete before the turn takes it; the kernel keeps what
// overflows it.
constexpr unsigned kEntries = 64;
constexpr unsigned kCompletionEntries = 4 * kEntries;
// Completions taken from the queue at a time, and at most per turn before the other work of the
// context gets its turn.
constexpr unsigned kReapBatch = 64;
constexpr unsigned kReapPerTurn = 1024;

// A ring whose kernel polls sockets itself (rather than handing blocked operations to worker
// threads) and keeps completions that overflow the queue; flags the kernel does not know are
// dropped one by one.
bool openRing(io_uring& ring) {
  // Completions are posted when the thread next enters the kernel, rather than interrupting it.
  constexpr unsigned kWanted[] = {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN, IORING_SETUP_COOP_TASKRUN, 0};
  for (const unsigned flags : kWanted) {
    io_uring_params params{};
    params.flags = flags | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletionEntries;
    const int result = io_uring_queue_init_params(kEntries, &ring, &params);
    if (result == -EINVAL) continue;
    if (result < 0) return false;
    constexpr unsigned kNeeded = IORING_FEAT_FAST_POLL | IORING_FEAT_NODROP;
    if ((params.features & kNeeded) == kNeeded) return true;
    io_uring_queue_exit(&ring);
    return false;
  }
  return false;
}

}  // namespace

struct IoRing::Impl {
  Impl(net::io_context& context, const io_uring& opened, bool yieldBeforeSleep)
      : context(context), ring(opened), watch(context, ring.ring_fd), yieldBeforeSleep(yieldBeforeSleep) {}

  ~Impl() {
    // Cancel what the kernel holds and wait until it has answered for every operation: until
    // then it may still write into their buffers.
    for (Operation& operation : inFlight) {
      if (io_uring_sqe* sqe = entry()) {
        io_uring_prep_cancel(sqe, &operation, 0);
        io_uring_sqe_set_data(sqe, nullptr);
      }
    }
    io_uring_submit(&ring);
    while (inKernel > 0) {
      io_uring_cqe* cqe = nullptr;
      const int result = io_uring_wait_cqe(&ring, &cqe);
      if (result == -EINTR) continue;
      if (result < 0) break;
      if (io_uring_cqe_get_data(cqe) != nullptr) --inKernel;
      io_uring_cqe_seen(&ring, cqe);
    }
    watch.release();
    io_uring_queue_exit(&ring);
    // Buffers the kernel may still hold (it could not be waited for) are left to it.
    if (inKernel > 0) return;
    while (!inFlight.empty()) {
      Operation& operation = inFlight.front();
      operation.unlink();
      operation.abandon();
    }
  }

  // A free submission entry, submitting what is queued to make room if need be; null when the
  // kernel takes nothing now.
  io_uring_sqe* entry() {
    if (io_uring_sqe* sqe = io_uring_get_sqe(&ring)) return sqe;
    io_uring_submit(&ring);
    return io_uring_get_sqe(&ring);
  }

  template <class Prepare>
  void start(Operation& operation, Prepare prepare) {
    inFlight.push_back(operation);
    io_uring_sqe* sqe = entry();
    if (sqe == nullptr) {
      // Not even a submission made room: fail it on the next turn of the loop, as if the kernel had.
      net::post(context, [&operation] {
        operation.unlink();
        operation.complete(-EAGAIN);
      });
      return;
    }
    prepare(sqe);
    io_uring_sqe_set_data(sqe, &operation);
    ++inKernel;
    scheduleTurn();
  }

  void scheduleTurn() {
    turns.post(context, [this] { turn(); });
  }

  // Submits what was queued, runs the completions that are there, and again while the
  // completions queue more (a reply's send, then the next read): one cycle of a connection is one
  // turn, without a trip through the event loop between its steps. A turn that ran completions
  // yields the core once before it ends, and takes what came in meanwhile. Then it watches the
  // ring for the next completions.
  void turn() {
    turns.begin();
    unsigned reaped = 0;
    bool yielded = false;
    for (;;) {
      // What the kernel does not take now (it is short of memory, or its completion queue is
      // full) stays queued for the next turn.
      if (io_uring_sq_ready(&ring) > 0) io_uring_submit(&ring);
      const unsigned count = reap();
      reaped += count;
      if (count == 0) {
        // Before the thread sleeps, the others waiting for its core run: a client on the same
        // core reads its replies and writes its next requests, and the next pass takes them in
        // this turn. Otherwise the thread would wake for each of them and preempt the client
        // every time, and a switch between the two costs more than a small request. On a core
        // of its own the yield returns at once.
        if (reaped == 0 || yielded || !yieldBeforeSleep) break;
        yielded = true;
        sched_yield();
        continue;
      }
      if (reaped >= kReapPerTurn) break;  // the rest after the context's other work
    }
    turns.end();
    // Completions left for later, or entries the kernel did not take: another turn after the
    // context's other work, since the ring's descriptor signals neither.
    if (io_uring_cq_ready(&ring) > 0 || io_uring_sq_ready(&ring) > 0) scheduleTurn();
    if (!watching) {
      watching = true;
      watch.async_wait(net::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
        watching = false;
        if (!ec) turn();
      });
    }
  }

  // Runs up to kReapBatch completions; returns how many.
  unsigned reap() {
    std::array<io_uring_cqe*, kReapBatch> cqes{};
    const unsigned count = io_uring_peek_batch_cqe(&ring, cqes.data(), kReapBatch);
    std::array<std::pair<Operation*, int>, kReapBatch> done{};
    for (unsigned i = 0; i < count; ++i) {
      done[i] = {static_cast<Operation*>(io_uring_cqe_get_data(cqes[i])), cqes[i]->res};
    }
    io_uring_cq_advance(&ring, count);
    inKernel -= count;
    for (unsigned i = 0; i < count; ++i) {
      done[i].first->unlink();
      done[i].first->complete(done[i].second);
    }
    return count;
  }

  net::io_context& context;
  io_uring ring;
  // The ring's descriptor in the context's reactor: readable when completions are waiting.
  net::posix::stream_descriptor watch;
  boost::intrusive::list<Operation, boost::intrusive::constant_time_size<false>> inFlight;
  std::size_t inKernel = 0;  // operations submitted, or queued for submission, not yet completed
  TurnSchedule turns;
  bool watching = false;
  const bool yieldBeforeSleep;
};

std::unique_ptr<IoRing> IoRing::open(net::io_context& context, bool yieldBeforeSleep) noexcept {
  io_uring ring{};
  if (!openRing(ring)) return nullptr;
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(context, ring, yieldBeforeSleep);  // the reactor may refuse the descriptor
  } catch (...) {
    io_uring_queue_exit(&ring);
    return nullptr;
  }
  // From here on the ring is the Impl's to close.
  try {
    return std::unique_ptr<IoRing>(new IoRing(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

IoRing::IoRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IoRing::~IoRing() = default;

void IoRing::receive(int socket, void* data, std::size_t size, Operation& operation) {
  impl_->start(operation, [&](io_uring_sqe* sqe) { io_uring_prep_recv(sqe, socket, data, size, 0); });
}

void IoRing::send(int socket, const msghdr& message, Operation& operation) {
  impl_->start(operation, [&](io_uring_sqe* sqe) { io_uring_prep_sendmsg(sqe, socket, &message, MSG_NOSIGNAL); });
}

void IoRing::waitWritable(int socket, Operation& operation) {
  impl_->start(operation, [&](io_uring_sqe* sqe) { io_uring_prep_poll_add(sqe, socket, POLLOUT); });
}

}  // namespace engine
