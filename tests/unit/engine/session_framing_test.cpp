// How a connection frames requests and replies, driven through a transport in memory: the reads
// find exactly the pieces the client is said to send, and no socket is involved.
#include <chrono>
#include <exception>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/connection.h"
#include "engine/reply_head.h"
#include "engine/watchdog.h"
#include "http/reply.h"
#include "http/router.h"
#include "unit/engine/memory_transport.h"

namespace engine {
namespace {

using testing::MemoryTransport;
using testing::MemoryWire;

http::Router framingRoutes() {
  http::Router router;
  router.add({http::Verb::get, "/a", 0, {}, [](const http::Request&) { return http::textReply(200, "a"); }})
      .add({http::Verb::post, "/echo", 1024, {}, [](const http::Request& request) {
              return http::textReply(200, request.body);
            }});
  return router;
}

// The reply the server writes for a text body, its Date field as "D".
std::string textReplyBytes(const std::string& body, Persistence persistence) {
  std::string head;
  const http::Reply reply = http::textReply(200, body);
  buildReplyHead(head, reply, "D", persistence);
  return head + reply.body;
}

// Serves one connection over `wire` until it ends; true when it ended (rather than being dropped
// with its context). What was sent has its Date fields as "D".
bool serveOver(const std::shared_ptr<MemoryWire>& wire) {
  boost::asio::io_context io;
  const http::Router router = framingRoutes();
  const ConnectionSettings settings{router, ServerLimits{}, HostCheck()};
  Watchdog watchdog(io, std::chrono::seconds(1));  // never started: no time-outs
  bool ended = false;
  serveConnection(std::make_unique<MemoryTransport>(io.get_executor(), wire), settings, watchdog, nullptr,
                  [&ended](const std::exception_ptr&) { ended = true; });
  io.run();
  wire->sent = std::regex_replace(wire->sent, std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
  return ended;
}

TEST(SessionFramingTest, RepliesAreFramedAsTheRequestsWere) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string closing = "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string a = textReplyBytes("a", Persistence::kKeepAlive);
  const std::string xyz = textReplyBytes("xyz", Persistence::kKeepAlive);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as the reads find them, then the end of the stream
    std::size_t sendLimit;
    std::string want;
    std::size_t unreadAtShutdown;  // pieces the lingering close still reads and drops
  };
  const std::size_t whole = std::string::npos;
  const std::vector<Case> cases = {
      {"pipelined in one read", {get + post}, whole, a + xyz, 0},
      {"pipelined, cut anywhere",
       {"GET /a HT", "TP/1.1\r\nHost: h\r\n\r\nPOST /echo HTTP/1.1\r\nHost: h\r\nContent-Le", "ngth: 3\r\n\r\nx", "yz"},
       whole,
       a + xyz,
       0},
      {"half-closed after its request: still answered", {post}, whole, xyz, 0},
      {"short writes", {get + post}, 5, a + xyz, 0},
      {"a close with bytes behind it lingers until the end of stream",
       {closing + "GET /a HTTP/1.1\r\n", "Host: h\r\n", std::string(2000, 'x')},
       whole,
       textReplyBytes("a", Persistence::kClose),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = std::make_shared<MemoryWire>();
    wire->toServer.assign(c.pieces.begin(), c.pieces.end());
    wire->sendLimit = c.sendLimit;
    ASSERT_TRUE(serveOver(wire));
    EXPECT_EQ(wire->sent, c.want);
    EXPECT_TRUE(wire->sendShut);
    EXPECT_EQ(wire->unreadAtShutdown, c.unreadAtShutdown);
    EXPECT_TRUE(wire->toServer.empty());  // read to the end of stream, lingering or not
    if (c.sendLimit != whole) {
      EXPECT_GT(wire->sends, c.want.size() / c.sendLimit);
    }
  }
}

}  // namespace
}  // namespace engine
