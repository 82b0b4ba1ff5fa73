#include "contact/endpoints/contact_handlers.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "contact/endpoints/blocking_replies.h"
#include "contact/endpoints/contact_status.h"
#include "contact/endpoints/endpoint_messages.h"
#include "contact/endpoints/key_memo.h"
#include "contact/media/contact_mode.h"
#include "contact/media/media_messages.h"
#include "contact/media/read_spool.h"
#include "contact/media/send_clock.h"
#include "contact/token/token.h"
#include "core/byte_budget.h"
#include "core/clock.h"
#include "core/cpus.h"
#include "core/files_durable_directories.h"
#include "core/free_space_budget.h"
#include "core/paths.h"

namespace contact::endpoints {
namespace net = boost::asio;

// At most this many read-lane threads help one pool read open its files, besides the thread that
// runs the read: beyond it the opens of one read are not worth taking threads from other reads.
constexpr std::size_t kMaxReadHelpers = 3;

// Threads of the read lane: reads in flight at once. Queued reads wait in the lane's queue without
// holding a thread; sends never wait behind them.
std::size_t readLaneThreads() { return std::max<std::size_t>(2, core::usableCpus() / 2); }

struct ContactHandlers::Shared {
  Shared(const ContactConfig& c, http::BlockingPool& b, const ReadLimits& limits)
      : config(c),
        blocking(b),
        reads(0),
        spoolDisk(core::tempDirectory(), limits.spoolBytes),
        spoolMemory(limits.memoryBytes),
        spoolPlace{core::tempDirectory(), spoolDisk, spoolMemory, nullptr, &heldReplies},
        sendClock(wallClock),
        poolKey(config.poolPassword),
        readKeys(wallClock),
        readKeysSweep(reads),
        status(makeContactStatus(config, blocking)) {}

  ~Shared() {
    reads.stop();
    readThreads.clear();  // joined once the lane has stopped
  }

  // The read lane's threads start with the first read, not with the service: making them is a
  // good part of the start-up time, and many services never answer a read.
  void startReadLane() {
    std::call_once(readLaneStarted, [this] {
      for (std::size_t i = readLaneThreads(); i > 0; --i) readThreads.emplace_back([this] { reads.attach(); });
    });
  }

  // Drops the read keys past their age and sets the sweep for when the next one reaches it, so
  // that none outlives its age by more than a moment, also when no read comes.
  void sweepReadKeys(bool sweepFired) {
    std::lock_guard lock(readKeysSweepMutex);
    if (sweepFired) readKeysSweepSet = false;
    const std::optional<KeyMemo::TimePoint> next = readKeys.dropExpired();
    if (readKeysSweepSet || !next) return;
    readKeysSweepSet = true;
    readKeysSweep.expires_at(*next);
    // Never called once the lane has stopped, which happens before anything here goes.
    readKeysSweep.async_wait([this](const boost::system::error_code& e) {
      if (!e) sweepReadKeys(true);
    });
  }

  const ContactConfig& config;
  http::BlockingPool& blocking;  // the send lane
  http::BlockingPool reads;      // the read lane, with the threads below
  std::once_flag readLaneStarted;
  std::vector<std::jthread> readThreads;
  core::FreeSpaceBudget spoolDisk;  // room in the temporary directory, over all reads
  core::ByteBudget spoolMemory;     // memory for what the disk refused, over all reads
  media::HeldReplies heldReplies;   // the replies being sent that hold room in either
  const media::SpoolPlace spoolPlace;
  core::SystemClock wallClock;
  media::SendClock sendClock;
  // The sends' directories known to be on disk.
  core::DurableDirectories sendDirectories;
  // The configured password's key, derived at the first sealed send and kept: it is worth no more
  // than the password the configuration holds anyway, and a derivation per send (about 9 ms of
  // CPU) costs more than the send's disk syncs.
  token::LazyKey poolKey;
  // The keys of the passwords reads presented lately, kept a short while: a read may be carried
  // out for a client that has left (see handleRead), and those that repeat a password must not
  // cost a derivation each. Swept on the read lane.
  KeyMemo readKeys;
  std::mutex readKeysSweepMutex;
  net::steady_timer readKeysSweep;
  bool readKeysSweepSet = false;
  // The mode of every request and the status reply.
  const std::shared_ptr<ContactStatus> status;
};

namespace {

using SharedPtr = std::shared_ptr<ContactHandlers::Shared>;

// What a request whose client has gone gets; nobody reads it.
http::Reply clientGoneReply() { return http::writeErr(503, kTypeContactError, kErrClientGone); }

// Coroutines with parameters, not capturing lambdas: the frame keeps its own copy of `s`. `mode`
// was resolved before the body was read.
net::awaitable<http::Reply> handleSend(SharedPtr s, const http::Request& request, const http::Client& client,
                                       media::ContactMode mode) {
  // A send is the caller's data and arrived whole: it is carried out even when the client has
  // ended its side (it still reads the reply), and given up only when no reply can reach it.
  co_return co_await http::runBlocking(s->blocking, [&] {
    if (client.reset()) return clientGoneReply();
    return sendReply(s->config, mode, s->sendClock, s->sendDirectories, s->poolKey, request.body);
  });
}

net::awaitable<http::Reply> handleRead(SharedPtr s, const http::Request& request, const http::Client& client) {
  s->startReadLane();
  const std::size_t helpers = std::min<std::size_t>(kMaxReadHelpers, core::usableCpus() - 1);
  const pool::ReadFanOut fanOut{[&lane = s->reads](std::function<void()> task) { net::post(lane, std::move(task)); },
                                helpers, [&client] { return client.reset(); }};
  // A client that has ended its side (nc -N, HTTP/1.0 tools) still reads the reply, and one that
  // closed looks the same until a write meets its reset: the read is carried out for both, and
  // given up only once the connection was reset. The keys kept make the reads of those that left
  // cheap.
  co_return co_await http::runBlocking(s->reads, [&] {
    if (client.reset()) return clientGoneReply();
    http::Reply reply = readReply(s->config, s->status->modeBlocking(), request, fanOut, s->spoolPlace, s->readKeys);
    s->sweepReadKeys(false);
    return reply;
  });
}

}  // namespace

ContactHandlers::ContactHandlers(const ContactConfig& config, http::BlockingPool& blocking,
                                 const ReadLimits& readLimits)
    : shared_(std::make_shared<Shared>(config, blocking, readLimits)) {}

ContactHandlers::~ContactHandlers() = default;

http::Handler ContactHandlers::status() const { return shared_->status->statusHandler(); }

http::Handler ContactHandlers::read() const {
  return [s = shared_](const http::Request& request, const http::Client& client) -> http::Answer {
    return handleRead(s, request, client);
  };
}

http::Handler ContactHandlers::send() const {
  return http::Handler::beforeBody<media::ContactMode>(
      [s = shared_](const http::Request&) { return s->status->mode(); },
      [s = shared_](const http::Request& request, const http::Client& client,
                    const media::ContactMode& mode) -> http::Answer { return handleSend(s, request, client, mode); });
}

}  // namespace contact::endpoints
