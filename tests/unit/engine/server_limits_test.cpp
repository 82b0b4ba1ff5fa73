// The server's time-outs, its connection cap and the limits on what a client can make it buffer,
// run with time-outs of milliseconds.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/request_parser.h"
#include "http/messages.h"
#include "unit/engine/raw_client.h"
#include "unit/engine/test_server.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr std::size_t kLargeReply = 32 * 1024 * 1024;
constexpr std::size_t kSmallBodyLimit = 1024;

const std::string kGet = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

http::Router makeRouter() {
  http::Router router;
  router.add({http::Verb::get, "/health", 0, {}, [](const http::Request&) { return http::jsonReply(200, "{}"); }})
      .add({http::Verb::post,
            "/echo",
            1 << 20,
            {},
            [](const http::Request& r) { return http::jsonReply(200, std::to_string(r.body.size())); }})
      .add({http::Verb::post,
            "/small",
            kSmallBodyLimit,
            {},
            [](const http::Request& r) { return http::jsonReply(200, std::to_string(r.body.size())); }})
      .add({http::Verb::post, "/guarded", 1 << 20,
            [](const http::Request&) -> std::optional<http::Reply> { return http::jsonReply(401, "{}"); },
            [](const http::Request&) { return http::jsonReply(200, "{}"); }})
      .add({http::Verb::get, "/large", 0, {}, [](const http::Request&) {
              http::Reply reply;
              reply.body.assign(kLargeReply, 'x');
              return reply;
            }});
  return router;
}

// Time-outs far apart, so that which one ended a connection shows in how long it lived.
ServerLimits shortLimits() {
  ServerLimits limits;
  limits.header = 300ms;
  limits.progress = 300ms;
  limits.idle = 1000ms;
  limits.lingerQuiet = 300ms;
  limits.lingerTotal = 1500ms;
  return limits;
}

// Each test runs with the connections' reads and writes through the ring and through the reactor.
class ServerLimitsTest : public ::testing::TestWithParam<SocketIo> {
 protected:
  http::Router router_ = makeRouter();
  TestServer server_{router_, shortLimits(), nullptr, 2, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(SocketIo, ServerLimitsTest, ::testing::Values(SocketIo::kRingWhereOffered, SocketIo::kReactor),
                         testing::socketIoName);

using Clock = std::chrono::steady_clock;

TEST_P(ServerLimitsTest, StalledConnectionsAreClosedWithoutAReply) {
  struct Case {
    const char* name;
    std::string sent;  // then nothing more
  };
  const Case cases[] = {
      {"no byte at all", ""},
      {"half a header", "GET /health HTTP/1.1\r\nHost: loc"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"half a chunked body", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
  };
  // All at once: each waits out a time-out.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(server_.port()));
    if (!c.sent.empty()) clients.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->closedByPeer()) << cases[i].name;
  }
}

TEST_P(ServerLimitsTest, AHeaderSentByTheByteMustStillCompleteInTime) {
  RawClient client(server_.port());
  const auto start = Clock::now();
  bool closed = false;
  // One byte every 40 ms: progress, but the header would take 1.6 s.
  for (char c : std::string("GET /health HTTP/1.1\r\nHost: localhost\r\nX: ") + std::string(30, 'a')) {
    try {
      client.send(std::string(1, c));
    } catch (const std::exception&) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(40ms);
    if (Clock::now() - start > 1200ms) break;
  }
  EXPECT_TRUE(closed || client.closedByPeer());
  EXPECT_LT(Clock::now() - start, 1200ms);
}

TEST_P(ServerLimitsTest, ABodyThatKeepsComingIsReadToTheEnd) {
  RawClient client(server_.port());
  client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n");
  // 10 bytes over 500 ms: longer than the progress time-out, but never stalled that long.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    client.send("x");
  }
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "10\n");
}

TEST_P(ServerLimitsTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTime) {
  RawClient client(server_.port());
  // Requests 150 ms apart keep the connection: each waits idle, well within its time.
  for (int i = 0; i < 4; ++i) {
    client.send(kGet);
    ASSERT_TRUE(client.readReply()) << i;
    std::this_thread::sleep_for(150ms);
  }
  // The header time-out (300 ms) does not apply between requests: at 450 ms the connection is
  // still there; then the idle one (1 s) ends it.
  std::this_thread::sleep_for(300ms);
  client.send(kGet);
  ASSERT_TRUE(client.readReply());
  const auto start = Clock::now();
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_GE(Clock::now() - start, 700ms);
}

TEST_P(ServerLimitsTest, AReplyTheClientDoesNotReadEndsTheConnection) {
  RawClient client(server_.port(), /*receiveBuffer=*/64 * 1024);
  client.send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(1s);  // the write stalls for longer than the progress time-out
  const std::string got = client.readToEnd();
  EXPECT_FALSE(client.timedOut());
  EXPECT_LT(got.size(), kLargeReply);
}

// POST /echo of "abc" whose head has `fields` header fields: Host, Content-Length, then empty ones.
std::string fieldsRequest(std::size_t fields) {
  std::string request = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n";
  for (std::size_t i = 2; i < fields; ++i) request += "a:\r\n";
  return request + "\r\nabc";
}

TEST_P(ServerLimitsTest, WhatAClientCanMakeTheServerHoldIsBounded) {
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: a 200 whose body is "3\n"
  };
  const Case cases[] = {
      {"chunk-size line at the limit",
       chunked + "3;a=" + std::string(kChunkLineLimit - 6, 'b') + "\r\nabc\r\n0\r\n\r\n", 0},
      {"chunk-size line past the limit", chunked + "3;a=" + std::string(kChunkLineLimit + 100, 'b'), 400},
      {"endless chunk-size line", chunked + "1;a=" + std::string(256 * 1024, 'b'), 400},
      {"trailer section within the limit",
       chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(kHeaderLimit / 2, 't') + "\r\n\r\n", 0},
      {"trailer section past the limit", chunked + "3\r\nabc\r\n0\r\nX-T: " + std::string(kHeaderLimit + 100, 't'),
       400},
      {"endless trailer section", chunked + "3\r\nabc\r\n0\r\n" + std::string(256 * 1024, 't'), 400},
      {"header past the limit", "GET /health HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(kHeaderLimit, 'h'), 431},
      // However the bytes arrive: a line that came whole in one read is held to the same limit.
      {"chunk-size line past the limit, whole",
       chunked + "3;a=" + std::string(kChunkLineLimit, 'b') + "\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk size of leading zeros past the limit, whole",
       chunked + std::string(kChunkLineLimit, '0') + "3\r\nabc\r\n0\r\n\r\n", 400},
      {"last chunk's line past the limit, whole",
       chunked + "3\r\nabc\r\n0;a=" + std::string(kChunkLineLimit, 'b') + "\r\n\r\n", 400},
      {"last chunk's line at the limit, whole",
       chunked + "3\r\nabc\r\n0;a=" + std::string(kChunkLineLimit - 4, 'b') + "\r\n\r\n", 0},
      // Each field costs the server a slot of its own: the count has a limit besides the bytes.
      {"header fields at the limit", fieldsRequest(kHeaderFieldLimit), 0},
      {"header fields past the limit", fieldsRequest(kHeaderFieldLimit + 1), 431},
      {"950 empty header fields", fieldsRequest(950), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    try {
      client.send(c.request);
    } catch (const std::exception&) {
      // The server may close before the rest of a request it refused was sent.
    }
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    if (c.status == 0) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "3\n");
    } else {
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->header("connection"), "close");
    }
  }
}

// A key far longer than the head limit still reaches the handler in the one field that carries
// it; every other byte of the head keeps the limit, and no second field gets past it.
TEST_P(ServerLimitsTest, OnlyOneCredentialFieldPassesTheHeadLimit) {
  constexpr std::size_t kKeyBytes = 70000;
  ServerLimits limits = shortLimits();
  limits.credentialFields = {{"X-API-Key", 9 + 4 + kKeyBytes}, {"Authorization", 13 + 4 + 7 + kKeyBytes}};
  TestServer server(router_, limits, nullptr, 2, GetParam());
  const std::string key(kKeyBytes, 'k');
  const std::string get = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  // Request line, Host and the final line end: what the rest of the head may add up to.
  const std::string nearlyFull = "X-Pad: " + std::string(kHeaderLimit - get.size() - 2 - 9, 'p') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"key in X-API-Key", get + "X-API-Key: " + key + "\r\n\r\n", 200},
      {"key in Authorization", get + "Authorization: Bearer " + key + "\r\n\r\n", 200},
      {"lower-case field name", get + "x-api-key: " + key + "\r\n\r\n", 200},
      {"key beside a head at the limit", get + "X-API-Key: " + key + "\r\n" + nearlyFull + "\r\n", 200},
      {"an empty X-API-Key, then the key in Authorization",
       get + "X-API-Key:\r\nAuthorization: Bearer " + key + "\r\n\r\n", 200},
      {"key beside a head past the limit", get + "X-API-Key: " + key + "\r\nX: y\r\n" + nearlyFull + "\r\n", 431},
      {"a value one byte longer than the key", get + "X-API-Key: " + key + "k\r\n\r\n", 431},
      {"two fields of the key's length", get + "X-API-Key: " + key + "\r\nAuthorization: Bearer " + key + "\r\n\r\n",
       431},
      {"another field of the key's length", get + "X-Other: " + key + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    try {
      client.send(c.request);
    } catch (const std::exception&) {
      // The server may close before the rest of a request it refused was sent.
    }
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  // Without credential fields the head limit holds for the key too.
  RawClient plain(server_.port());
  try {
    plain.send(get + "X-API-Key: " + key + "\r\n\r\n");
  } catch (const std::exception&) {
  }
  auto reply = plain.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
}

// A half-sent header of 12,300 bytes grows its buffer to between 12,300 and 16,384 bytes, so it
// takes more than 8 KiB of a 12 KiB budget beyond its free 4 KiB: one such header fits, a second
// finds the budget spent until the first completes or ends. Ordinary requests never touch it.
TEST(HeaderBudgetTest, AHeaderThatOutgrowsASpentBudgetGets431UntilTheBytesComeBack) {
  const http::Router router = makeRouter();
  ServerLimits limits;
  limits.headerBudget = 12 * 1024;
  TestServer server(router, limits);
  const std::string halfHeader = "GET /health HTTP/1.1\r\nHost: localhost\r\nX: " + std::string(12300, 'h');
  const auto held = [&] {
    auto client = std::make_unique<RawClient>(server.port());
    client->send(halfHeader);
    std::this_thread::sleep_for(200ms);  // read and charged
    return client;
  };
  const auto expectRefused = [&](const char* when) {
    SCOPED_TRACE(when);
    auto refused = held();
    auto reply = refused->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->body, http::kHeaderTooLargeBody);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(refused->closedByPeer());
  };
  const auto expectCompletes = [](RawClient& client) {
    client.send("\r\n\r\n");
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  };

  auto first = held();
  expectRefused("while the first holds its bytes");
  RawClient ordinary(server.port());
  ordinary.send(kGet);
  auto plain = ordinary.readReply();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);

  expectCompletes(*first);  // its bytes go back with the complete header
  auto second = held();
  expectRefused("while the second holds its bytes");

  second.reset();  // and with a connection that ends
  std::this_thread::sleep_for(200ms);
  auto third = held();
  expectCompletes(*third);
}

// A request that asked for close gets it after any reply that left its body unread: the reply
// says so and the connection ends (the client sees the end of the stream at once).
TEST_P(ServerLimitsTest, CloseAskedForIsKeptWhateverHappensToTheBody) {
  const std::string body(2000, 'b');
  const auto post = [&](const std::string& line, const std::string& connection) {
    return line + "\r\nHost: localhost\r\n" + connection + "Content-Length: 2000\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"401, close", post("POST /guarded HTTP/1.1", "Connection: close\r\n"), 401},
      {"404, close", post("POST /nowhere HTTP/1.1", "Connection: close\r\n"), 404},
      {"405, close", post("POST /health HTTP/1.1", "Connection: close\r\n"), 405},
      {"307, close", post("POST //echo HTTP/1.1", "Connection: close\r\n"), 307},
      {"past the body limit, close", post("POST /small HTTP/1.1", "Connection: close\r\n"), 200},
      {"401, HTTP/1.0", post("POST /guarded HTTP/1.0", ""), 401},
      {"past the body limit, HTTP/1.0", post("POST /small HTTP/1.0", ""), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.setReadTimeout(500ms);  // well under the idle time-out
    client.send(c.request);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

// A reply that leaves much of a body unread is not lost to a reset: the client that sends its
// whole body before it reads (as most do) still reads the reply.
TEST_P(ServerLimitsTest, AReplyIsReadAfterTheBodyItLeftUnread) {
  constexpr std::size_t kBody = 4 * 1024 * 1024;
  const std::string body(kBody, 'u');
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"past the body limit", "POST /small HTTP/1.1\r\nHost: localhost\r\n", 200},
      {"refused by the guard", "POST /guarded HTTP/1.1\r\nHost: localhost\r\n", 401},
      {"no such route", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    bool sentWhole = true;
    try {
      client.send(c.head + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
    } catch (const std::exception&) {
      sentWhole = false;  // reset while sending
    }
    EXPECT_TRUE(sentWhole);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

// The reply comes before the body it does not need, and what follows it is read for a bounded
// time only, however steadily it trickles: a closing reply lingers at most lingerTotal, and so does
// the drain of a kept-alive one.
TEST_P(ServerLimitsTest, ABodyTheReplyDoesNotNeedIsReadAfterItForABoundedTime) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"closing reply", "POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 200},
      {"kept-alive reply", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.setReadTimeout(500ms);
    client.send(c.head + std::string(kSmallBodyLimit + 10, 'x'));
    auto reply = client.readReply();
    ASSERT_TRUE(reply) << "no reply before the rest of the body";
    EXPECT_EQ(reply->status, c.status);
    // A byte every 50 ms: within the quiet time every time, never done.
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < 4s) {
      try {
        client.send("x");
      } catch (const std::exception&) {
        closed = true;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, 1000ms);
    EXPECT_LT(Clock::now() - start, 3500ms);
  }
}

// Connection caps, with each way of moving bytes.
class ServerCapTest : public ::testing::TestWithParam<SocketIo> {
 protected:
  static ServerLimits capOfTwo() {
    ServerLimits limits;
    limits.maxConnections = 2;
    return limits;
  }

  http::Router router_ = makeRouter();
  TestServer server_{router_, capOfTwo(), nullptr, 2, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(SocketIo, ServerCapTest, ::testing::Values(SocketIo::kRingWhereOffered, SocketIo::kReactor),
                         testing::socketIoName);

// Connections reading a body are never taken: a new one waits until one ends.
TEST_P(ServerCapTest, PastTheCapWithEveryConnectionBusyNewOnesWaitUntilOneEnds) {
  auto first = std::make_unique<RawClient>(server_.port());
  RawClient second(server_.port());
  for (RawClient* c : {first.get(), &second}) {
    c->send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nbody on its way");
  }
  std::this_thread::sleep_for(100ms);  // both accepted and busy
  RawClient third(server_.port());     // connected: the kernel's backlog took it
  third.send(kGet);
  third.setReadTimeout(300ms);
  EXPECT_FALSE(third.readReply());
  EXPECT_TRUE(third.timedOut());

  first.reset();  // one ends: the third is accepted and answered
  third.setReadTimeout(5s);
  auto reply = third.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// At the cap, a client that waits takes the place of the connection idle longest among those of
// one standing (never used, or done with a request); a younger one stays and serves on.
TEST_P(ServerCapTest, TheConnectionIdleLongestMakesRoomForANewOne) {
  struct Case {
    const char* name;
    std::string sent;  // by the oldest connection, which then waits
  };
  const Case cases[] = {
      {"never used", ""},
      {"kept alive", kGet},
      {"lingering", "POST /small HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" +
                        std::string(kSmallBodyLimit, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(200ms);  // the connections of the case before have ended
    RawClient oldest(server_.port());
    if (!c.sent.empty()) {
      oldest.send(c.sent);
      ASSERT_TRUE(oldest.readReply());
    }
    std::this_thread::sleep_for(20ms);
    RawClient younger(server_.port());
    younger.send(kGet);
    ASSERT_TRUE(younger.readReply());

    RawClient newcomer(server_.port());
    newcomer.setReadTimeout(2s);
    newcomer.send(kGet);
    auto reply = newcomer.readReply();
    ASSERT_TRUE(reply) << "the newcomer was not served";
    EXPECT_EQ(reply->status, 200);
    younger.send(kGet);
    auto again = younger.readReply();
    ASSERT_TRUE(again) << "the younger idle connection was taken";
    EXPECT_EQ(again->status, 200);
    if (c.sent.empty() || c.sent == kGet) {
      EXPECT_TRUE(oldest.closedByPeer());
    }
  }
}

// What a connection held at the cap has done when a newcomer comes.
enum class Held {
  kDoneWithARequest,  // answered, and kept alive
  kSilent,            // nothing sent
  kHead,              // a head begun, trickled by the byte and never finished
};

// A connection held at the cap, set up as `held` says.
struct HeldClient {
  HeldClient(std::uint16_t port, Held h) : held(h), client(port) {
    if (held == Held::kDoneWithARequest) {
      client.send(kGet);
      if (!client.readReply()) ADD_FAILURE() << "no reply before the newcomer";
    } else if (held == Held::kHead) {
      client.send("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
    }
  }

  // Sends its next byte when it trickles a head.
  void trickle() {
    if (held == Held::kHead) client.send("s");
  }

  // Completes what it has begun, or sends a request, and reads the reply.
  std::optional<testing::RawReply> finish() {
    client.send(held == Held::kHead ? std::string("\r\n\r\n") : kGet);
    return client.readReply();
  }

  Held held;
  RawClient client;
};

// A cap of two where heads stall after 800 ms and a new connection may stay silent for 400 ms.
class ServerCapOrderTest : public ::testing::TestWithParam<SocketIo> {
 protected:
  static constexpr std::chrono::milliseconds kStall = 800ms;
  static constexpr std::chrono::milliseconds kGrace = 400ms;

  static ServerLimits capOfTwo() {
    ServerLimits limits;
    limits.maxConnections = 2;
    limits.headStall = kStall;
    limits.firstByteGrace = kGrace;
    return limits;
  }

  // Sleeps for `d` while the heads among `held` trickle a byte every 50 ms.
  static void holdFor(std::chrono::milliseconds d, std::initializer_list<HeldClient*> held) {
    for (const Clock::time_point end = Clock::now() + d; Clock::now() < end;) {
      for (HeldClient* h : held) h->trickle();
      std::this_thread::sleep_for(std::min<Clock::duration>(50ms, end - Clock::now()));
    }
  }

  http::Router router_ = makeRouter();
  TestServer server_{router_, capOfTwo(), nullptr, 2, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(SocketIo, ServerCapOrderTest,
                         ::testing::Values(SocketIo::kRingWhereOffered, SocketIo::kReactor), testing::socketIoName);

// At the cap, which of two held connections makes room for a newcomer: a head that has stalled
// however it trickles, then a connection silent past its grace, then a head not stalled yet, then
// a connection just accepted (a client that has just reconnected), and last a connection done
// with a request. The other one stays and is answered.
TEST_P(ServerCapOrderTest, ANewcomerTakesThePlaceOfTheConnectionThatCostsItsClientLeast) {
  struct Case {
    const char* name;
    Held older;
    Held younger;
    std::chrono::milliseconds apart;  // between the older and the younger
    std::chrono::milliseconds aged;   // between the younger and the newcomer
    bool olderTaken;
  };
  const Case cases[] = {
      {"a stalled head before one done with a request", Held::kDoneWithARequest, Held::kHead, 0ms, kStall + 200ms,
       false},
      {"a head not stalled yet before one done with a request", Held::kDoneWithARequest, Held::kHead, 0ms, 100ms,
       false},
      {"a silent connection past its grace before one done with a request", Held::kDoneWithARequest, Held::kSilent, 0ms,
       kGrace + 100ms, false},
      {"a connection just accepted before one done with a request", Held::kDoneWithARequest, Held::kSilent, 0ms, 50ms,
       false},
      {"a trickled head that stalled before an older silent connection", Held::kSilent, Held::kHead, 0ms,
       kStall + 200ms, false},
      {"a head not stalled yet before a connection just accepted", Held::kHead, Held::kSilent, 100ms, 50ms, true},
      {"the older of two stalled heads", Held::kHead, Held::kHead, 200ms, kStall + 200ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(200ms);  // the connections of the case before have ended
    HeldClient older(server_.port(), c.older);
    holdFor(c.apart, {&older});
    HeldClient younger(server_.port(), c.younger);
    holdFor(c.aged, {&older, &younger});

    RawClient newcomer(server_.port());
    newcomer.setReadTimeout(2s);
    newcomer.send(kGet);
    auto reply = newcomer.readReply();
    ASSERT_TRUE(reply) << "the newcomer was not served";
    EXPECT_EQ(reply->status, 200);
    HeldClient& taken = c.olderTaken ? older : younger;
    HeldClient& kept = c.olderTaken ? younger : older;
    taken.client.setReadTimeout(2s);
    EXPECT_TRUE(taken.client.closedByPeer()) << "the wrong connection was taken";
    auto again = kept.finish();
    ASSERT_TRUE(again) << "the connection that should stay was taken";
    EXPECT_EQ(again->status, 200);
  }
}

}  // namespace
}  // namespace engine
