#include "engine/peer_state.h"

#include <poll.h>

#include <cerrno>

namespace engine {

namespace {

// What poll(2) reports for `asked` right now; 0 when there is no socket or nothing has happened.
short eventsNow(int socket, short asked) {
  if (socket < 0) return 0;
  pollfd watched{socket, asked, 0};
  for (;;) {
    const int n = ::poll(&watched, 1, 0);
    if (n >= 0) return n == 0 ? short{0} : watched.revents;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

bool peerReset(int socket) { return (eventsNow(socket, 0) & (POLLHUP | POLLERR)) != 0; }

bool peerBytesWaiting(int socket) {
  const short events = eventsNow(socket, POLLIN);
  return (events & POLLIN) != 0 && (events & POLLHUP) == 0;
}

}  // namespace engine
