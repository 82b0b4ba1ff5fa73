#include "http/client.h"

#include <poll.h>

#include <cerrno>

namespace http {

namespace {

// What poll(2) reports of the peer right now: POLLERR and POLLHUP once the connection is reset
// (an end of stream alone raises neither). 0 when there is no socket or nothing has happened.
short peerEvents(int socket) {
  if (socket < 0) return 0;
  pollfd watched{socket, 0, 0};
  for (;;) {
    const int n = ::poll(&watched, 1, 0);
    if (n >= 0) return n == 0 ? short{0} : watched.revents;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

// The server has not shut down its own side while a handler runs, so a hang-up is the peer's reset.
bool Client::reset() const { return (peerEvents(socket_) & (POLLHUP | POLLERR)) != 0; }

}  // namespace http
