#include "contact/endpoints/status_cache.h"

#include <optional>
#include <utility>

#include "contact/endpoints/blocking_replies.h"
#include "contact/media/media_messages.h"

namespace contact::endpoints {

namespace net = boost::asio;

std::shared_ptr<StatusCache> StatusCache::make(const ContactConfig& config, http::BlockingPool& blocking) {
  return std::shared_ptr<StatusCache>(new StatusCache(config, blocking));
}

StatusCache::StatusCache(const ContactConfig& config, http::BlockingPool& blocking)
    : watch_(std::make_shared<core::PathWatch>(media::autoProbePath(config.poolRoot))),
      probe_([watch = watch_] { return media::autoProbeOutcome(watch->refresh()); }, blocking),
      poolStatus_(statusReply(config, media::autoProbeOutcome(true))),
      directStatus_(statusReply(config, media::autoProbeOutcome(false))) {}

net::awaitable<media::ContactMode> StatusCache::mode() {
  if (const std::optional<bool> there = watch_->cached()) co_return media::autoProbeOutcome(*there);
  co_return co_await probe_.resolve();
}

http::Answer StatusCache::status(const http::Client& client) {
  if (const std::optional<bool> there = watch_->cachedAfter(client.readAt())) return statusOf(*there);
  return probedStatus(shared_from_this());
}

// A coroutine with a parameter, not a capturing lambda: the frame keeps its own hold on the cache.
net::awaitable<http::Reply> StatusCache::probedStatus(std::shared_ptr<StatusCache> self) {
  const media::ContactMode mode = co_await self->probe_.resolve();
  co_return self->statusOf(mode.mode == media::kModePool);
}

}  // namespace contact::endpoints
