// The contact mode under a mode that probes the file system ("auto"), and its status reply, kept
// where the I/O threads can answer from them. The probe (a status query of the inbox's path) runs
// on the blocking pool, one query shared by every request that asked while it was pending
// (SharedCall): it may block on a hung mount, and a change on disk made before a request asked is
// always seen. Each query re-arms a watch on the probe path (core::PathWatch), from which the I/O
// threads answer without a query while nothing on the way to that path changes: one non-blocking
// check, shared by every request read before it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "contact/endpoints/contact_handlers.h"
#include "contact/endpoints/shared_call.h"
#include "contact/media/contact_mode.h"
#include "core/path_watch.h"
#include "http/blocking.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/reply.h"

namespace contact::endpoints {

class StatusCache : public std::enable_shared_from_this<StatusCache> {
 public:
  // For `config`, whose mode probes the file system (media::probesFileSystem); `blocking` must
  // outlive every query in flight.
  static std::shared_ptr<StatusCache> make(const ContactConfig& config, http::BlockingPool& blocking);
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // The mode now: from the watch while it may answer, else from a query.
  boost::asio::awaitable<media::ContactMode> mode();

  // The status reply for the request `client` sent: at once when the watch may answer for a
  // request read at client.readAt(), else after a query.
  http::Answer status(const http::Client& client);

 private:
  StatusCache(const ContactConfig& config, http::BlockingPool& blocking);

  static boost::asio::awaitable<http::Reply> probedStatus(std::shared_ptr<StatusCache> self);

  const http::Reply& statusOf(bool inboxThere) const { return inboxThere ? poolStatus_ : directStatus_; }

  // Whether the probe path exists, while nothing on the way to it has changed; shared with the
  // query, which may outlast the cache on the pool.
  const std::shared_ptr<core::PathWatch> watch_;
  // The query, shared by concurrent requests; it re-arms the watch.
  SharedCall<media::ContactMode> probe_;
  // The probe has two outcomes, and only "mode" and "why" of the reply vary with it: both replies
  // are made once.
  const http::Reply poolStatus_;    // the inbox is there
  const http::Reply directStatus_;  // it is not
};

}  // namespace contact::endpoints
