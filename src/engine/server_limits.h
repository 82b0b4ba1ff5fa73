// How long a connection may hold its socket without the client doing its part, how many
// connections are served at once, and how much their unfinished headers may hold. The defaults are those of the
// best-known HTTP servers; tests run them at milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "engine/io_thread_settings.h"
#include "http/credential_field.h"
#include "http/request.h"

namespace engine {

struct ServerLimits {
  // A request header must be complete this long after the connection was accepted, or after the
  // first byte of a later request on a kept-alive connection arrived.
  std::chrono::milliseconds header{std::chrono::seconds(60)};
  // A body read or a reply write that makes no progress for this long ends the connection.
  std::chrono::milliseconds progress{std::chrono::seconds(60)};
  // A kept-alive connection with no request for this long is closed.
  std::chrono::milliseconds idle{std::chrono::seconds(75)};
  // After a reply that left request bytes unread, the connection reads and drops what still
  // arrives (the rest of a body kept alive for, or anything before the client's end of stream once
  // the reply closed the connection) for this long at most in all, and for this long at most
  // without a byte: closing with bytes unread would reset the connection and destroy the reply on
  // its way to the client.
  std::chrono::milliseconds lingerTotal{std::chrono::seconds(30)};
  std::chrono::milliseconds lingerQuiet{std::chrono::seconds(5)};
  // Connections served at once. At the cap, a client waiting in the listen backlog takes the
  // place of a connection that waits for its client (an unfinished head, a connection never used,
  // one kept alive between requests or lingering after its last reply; chooseReclaim says which);
  // while none waits, new ones wait in the backlog. 0: the soft open-files limit less the
  // descriptors the server holds itself and max(64, limit / 8), so file work keeps descriptors of
  // its own.
  std::size_t maxConnections = 0;
  // At the cap (chooseReclaim): a head still unfinished `headStall` after its first byte has
  // stalled and makes room before anything else; a connection that has sent nothing for
  // `firstByteGrace` comes next, a newer one only after the heads that have not stalled yet (its
  // client may just have reconnected).
  std::chrono::milliseconds headStall{std::chrono::seconds(2)};
  std::chrono::milliseconds firstByteGrace{std::chrono::seconds(1)};
  // Bytes that incomplete request headers may hold beyond each connection's small allowance,
  // over all connections (HeaderBudget); a header that needs more gets 431 and is closed.
  std::size_t headerBudget = 24 * 1024 * 1024;
  // The fields that may carry a credential past the head limit; none by default.
  std::vector<http::CredentialField> credentialFields;
  // The service's key check. A request whose Origin the listener refuses is served when it
  // presents the key (a web page can make a browser send a request, but cannot give it the key);
  // it is asked only then, at most once per request. Empty: such a request is always refused.
  http::KeyCheck presentsKey;
  // The yield and the time slice of the I/O threads.
  IoThreadSettings ioThreads;
};

}  // namespace engine
