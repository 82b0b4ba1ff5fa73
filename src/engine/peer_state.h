// What poll(2) tells of a connected socket's peer at the moment it is asked, without waiting.
#pragma once

namespace engine {

// True when the connection was reset or failed: POLLERR or POLLHUP (an end of stream alone raises
// neither, and the server has not shut down its own side while it asks). False for no socket (-1).
bool peerReset(int socket);

// True when bytes (or the end of the stream) wait to be read and the connection has not hung up.
bool peerBytesWaiting(int socket);

}  // namespace engine
