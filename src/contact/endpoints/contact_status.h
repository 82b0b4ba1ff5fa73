// The contact mode of the requests and the status reply, in one of two forms chosen once at start
// from the configured mode. A mode resolved from its text alone ("pool", "direct", any other text)
// is fixed: the mode and the status reply are made once and never change. A mode that probes the
// file system (empty and "auto") is watched: the probe (a status query of the inbox's path) runs on
// the blocking pool, one query shared by every request that asked while it was pending
// (http::SharedCall), since it may block on a hung mount, and a change on disk made before a
// request asked is always seen. Each query re-arms a watch on the probe path (core::PathWatch),
// from which the I/O threads answer without a query while nothing on the way to that path
// changes: one non-blocking check, shared by every request read before it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "contact/endpoints/contact_config.h"
#include "contact/media/contact_mode.h"
#include "http/blocking.h"
#include "http/handler.h"

namespace contact::endpoints {

class ContactStatus {
 public:
  virtual ~ContactStatus() = default;

  // The mode of a request, on an I/O thread: at once while it is known without a query, else
  // after one on the blocking pool. The coroutine holds what it needs: the status may go first.
  virtual boost::asio::awaitable<media::ContactMode> mode() = 0;
  // The same for work off the I/O threads, which may query the file system itself.
  virtual media::ContactMode modeBlocking() = 0;

  // The handler of GET /contact/status, which holds the status. The fixed reply answers at once
  // from the request alone; the watched one needs no file system while the watch answers for the
  // request, and no trip to the blocking pool then, whose two thread hand-overs would cost more
  // than the rest of the request.
  virtual http::Handler statusHandler() = 0;
};

// The status of `config`'s mode, fixed or watched (media::probesFileSystem). `config` and
// `blocking` must outlive it and every query in flight.
std::shared_ptr<ContactStatus> makeContactStatus(const ContactConfig& config, http::BlockingPool& blocking);

}  // namespace contact::endpoints
