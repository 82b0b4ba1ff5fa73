#include "engine/peer_state.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace engine {
namespace {

// A loopback TCP connection: the server's end and the client's.
struct LoopbackPair {
  int server = -1;
  int client = -1;

  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~LoopbackPair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  void clientSends(std::string_view bytes) const {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Closes the client's end with a reset rather than an end of stream.
  void clientResets() {
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
    client = -1;
  }
};

// What a handler learns of its client: reset only when no reply can reach it. An end of stream,
// behind bytes the server has not read or not, is no reset: the client may still read.
TEST(PeerStateTest, ResetIsAResetAndNeverAnEndOfStream) {
  struct Case {
    const char* name;
    void (*act)(LoopbackPair&);
    bool reset;
  };
  const Case cases[] = {
      {"connected, nothing sent", [](LoopbackPair&) {}, false},
      {"connected, a pipelined request waiting", [](LoopbackPair& p) { p.clientSends("GET / HTTP/1.1\r\n\r\n"); },
       false},
      {"half-closed", [](LoopbackPair& p) { ::shutdown(p.client, SHUT_WR); }, false},
      {"half-closed behind 2 KiB unread",
       [](LoopbackPair& p) {
         p.clientSends(std::string(2048, 'p'));
         ::shutdown(p.client, SHUT_WR);
       },
       false},
      {"closed behind 2 KiB unread",
       [](LoopbackPair& p) {
         p.clientSends(std::string(2048, 'p'));
         ::close(p.client);
         p.client = -1;
       },
       false},
      {"reset", [](LoopbackPair& p) { p.clientResets(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    c.act(pair);
    EXPECT_EQ(peerReset(pair.server), c.reset);
  }
  EXPECT_FALSE(peerReset(-1));  // no socket
}

}  // namespace
}  // namespace engine
