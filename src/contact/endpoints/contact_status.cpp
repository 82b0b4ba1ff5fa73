#include "contact/endpoints/contact_status.h"

#include <memory>
#include <optional>

#include "contact/endpoints/blocking_replies.h"
#include "contact/media/media_messages.h"
#include "core/path_watch.h"
#include "http/client.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/shared_call.h"

namespace contact::endpoints {
namespace {

namespace net = boost::asio;

// A mode resolved from its text alone: the mode and the status reply are made once.
class FixedStatus final : public ContactStatus {
 public:
  explicit FixedStatus(const ContactConfig& config)
      : mode_(media::resolve(config.poolMode, config.poolRoot)), status_(statusReply(config, mode_)) {}

  net::awaitable<media::ContactMode> mode() override { return given(mode_); }
  media::ContactMode modeBlocking() override { return mode_; }
  http::Handler statusHandler() override {
    return [status = status_](const http::Request&) { return status; };
  }

 private:
  // A coroutine with a parameter: the frame keeps its own copy.
  static net::awaitable<media::ContactMode> given(media::ContactMode mode) { co_return mode; }

  const media::ContactMode mode_;
  const http::Reply status_;
};

// A mode that probes the file system, answered from the watch while it may answer.
class WatchedStatus final : public ContactStatus, public std::enable_shared_from_this<WatchedStatus> {
 public:
  WatchedStatus(const ContactConfig& config, http::BlockingPool& blocking)
      : config_(config),
        watch_(std::make_shared<core::PathWatch>(media::autoProbePath(config.poolRoot))),
        probe_([watch = watch_] { return media::autoProbeOutcome(watch->refresh()); }, blocking),
        poolStatus_(statusReply(config, media::autoProbeOutcome(true))),
        directStatus_(statusReply(config, media::autoProbeOutcome(false))) {}

  // From the watch while it may answer, else from a query.
  net::awaitable<media::ContactMode> mode() override { return modeOf(shared_from_this()); }

  // From the watch while it may answer, else from a query made here, on the caller's own thread
  // (a read's lane), not on the blocking pool, which the sends use.
  media::ContactMode modeBlocking() override {
    if (const std::optional<bool> there = watch_->cached()) return media::autoProbeOutcome(*there);
    return media::resolve(config_.poolMode, config_.poolRoot);
  }

  http::Handler statusHandler() override {
    return
        [self = shared_from_this()](const http::Request&, const http::Client& client) { return self->status(client); };
  }

 private:
  // The status reply for the request `client` sent: at once when the watch may answer for a
  // request read at client.readAt(), else after a query.
  http::Answer status(const http::Client& client) {
    if (const std::optional<bool> there = watch_->cachedAfter(client.readAt())) return statusOf(*there);
    return probedStatus(shared_from_this());
  }

  // Coroutines with a parameter, not capturing lambdas: the frame keeps its own hold on the status.
  static net::awaitable<media::ContactMode> modeOf(std::shared_ptr<WatchedStatus> self) {
    if (const std::optional<bool> there = self->watch_->cached()) co_return media::autoProbeOutcome(*there);
    co_return co_await self->probe_.resolve();
  }
  static net::awaitable<http::Reply> probedStatus(std::shared_ptr<WatchedStatus> self) {
    const media::ContactMode mode = co_await self->probe_.resolve();
    co_return self->statusOf(mode.mode == media::kModePool);
  }

  const http::Reply& statusOf(bool inboxThere) const { return inboxThere ? poolStatus_ : directStatus_; }

  const ContactConfig& config_;
  // Whether the probe path exists, while nothing on the way to it has changed; shared with the
  // query, which may outlast the status on the pool.
  const std::shared_ptr<core::PathWatch> watch_;
  // The query, shared by concurrent requests; it re-arms the watch.
  http::SharedCall<media::ContactMode> probe_;
  // The probe has two outcomes, and only "mode" and "why" of the reply vary with it: both replies
  // are made once.
  const http::Reply poolStatus_;    // the inbox is there
  const http::Reply directStatus_;  // it is not
};

}  // namespace

std::shared_ptr<ContactStatus> makeContactStatus(const ContactConfig& config, http::BlockingPool& blocking) {
  if (media::probesFileSystem(config.poolMode)) return std::make_shared<WatchedStatus>(config, blocking);
  return std::make_shared<FixedStatus>(config);
}

}  // namespace contact::endpoints
