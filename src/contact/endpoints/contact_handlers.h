// The asynchronous route handlers of the three contact endpoints: GET /contact/status, GET
// /contact/read and POST /contact/send; the blocking work they hand off is in blocking_replies.h.
// Every request resolves the contact mode first (contact_status.h), then works on the pool medium
// or the direct medium. File system work and key derivation run off the I/O threads in two
// lanes: sends on the blocking pool, reads (open to anyone) on a small pool of their own, so that
// no number of reads delays a send and only a bounded number of reads runs at once. A read or a
// send whose client has ended its side of the connection is carried out and answered; either is
// dropped only when its connection was reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "contact/endpoints/contact_config.h"
#include "http/blocking.h"
#include "http/router.h"

namespace contact::endpoints {

inline constexpr std::size_t kSendBodyLimit = 1024 * 1024;

// What the reads of the server may hold at once, beside its other limits. Spool files in the
// temporary directory: at most `spoolBytes`, and at most a quarter of the directory's free space
// (looked up again as reads need room, at most once a second). Pieces kept in memory because the
// disk refused them: at most `memoryBytes`. A read that fits neither takes the room back from
// the replies whose clients have read least recently, and is answered 503 only when none is left.
struct ReadLimits {
  std::uint64_t spoolBytes = std::uint64_t{1} << 30;
  std::uint64_t memoryBytes = std::uint64_t{64} << 20;
};

class ContactHandlers {
 public:
  // Both must outlive the handlers. The handlers share one send clock, so that two sends of this
  // process never compete for one envelope file name.
  ContactHandlers(const ContactConfig& config, http::BlockingPool& blocking, const ReadLimits& readLimits = {});
  ~ContactHandlers();

  http::Handler status() const;
  http::Handler read() const;
  // Resolves the mode before the body is read (its step before the body), and sends with it.
  http::Handler send() const;

  struct Shared;  // what the handlers hold: configuration, pool, clocks

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace contact::endpoints
