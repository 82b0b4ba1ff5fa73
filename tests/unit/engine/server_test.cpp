/*
 * Runs a real Server on a loopback port and talks to it with hand-written HTTP text, so that
 * framing, connection reuse and closing are checked as a client sees them. The fixture registers
 * its routes, listens, and runs the server on a thread of its own; a test then sends requests
 * through raw clients and reads the replies in order. Stopping goes the other way: stop, join the
 * thread, and only then look at the result of the run. Tests outside the fixture cover a lack of
 * file descriptors and the addresses that listen accepts or refuses.
 */
#include "engine/server.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/messages.h"
#include "support/result_matchers.h"
#include "unit/engine/raw_client.h"
#include "unit/engine/test_server.h"

namespace engine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawClient;
using testing::RawReply;

// The body limit of /echo. "hello" passes whole, while a body of 116 bytes reaches the handler as
// its first 16.
constexpr std::size_t kEchoLimit = 16;
// More than a loopback socket takes at once, so that most of the reply waits for the reactor.
constexpr std::size_t kLargeReplyBytes = 8 * 1024 * 1024;

// `extra` must consist of whole header lines, each ending in \r\n, because the blank line that
// ends the headers is appended directly after it.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

// Content-Length is taken from `body`, so tests that need a wrong, missing or repeated length
// write the request out by hand. `extra` follows the same rule as in get().
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Each test runs with the connections' reads and writes through the ring and through the reactor.
class ServerTest : public ::testing::TestWithParam<SocketIo> {
 protected:
  void SetUp() override {
    router_
        .add({http::Verb::get,
              "/health",
              0,
              {},
              [](const http::Request&) -> boost::asio::awaitable<http::Reply> {
                co_return http::writeJSON(200, json::Object{{"ok", true}});
              }})
        .add({http::Verb::post,
              "/echo",
              kEchoLimit,
              {},
              [this](const http::Request& r) -> boost::asio::awaitable<http::Reply> {
                // Counted on a server thread and read on the test's thread, hence the atomic.
                // Tests use the count to show that a request was answered without its handler.
                ++handlerCalls_;
                co_return http::writeJSON(200, json::Object{{"body", r.body}});
              }})
        .add({http::Verb::post, "/guarded", 1024,
              [](const http::Request& r) -> std::optional<http::Reply> {
                // Returning nullopt lets the request go on to its body and handler; returning a
                // reply ends it here.
                if (r.header("X-Key") == "yes") return std::nullopt;
                return http::writeErr(401, "unauthorized", "no");
              },
              [this](const http::Request& r) -> boost::asio::awaitable<http::Reply> {
                ++handlerCalls_;
                co_return http::writeJSON(200, json::Object{{"body", r.body}});
              }})
        .add({http::Verb::get,
              "/throws",
              0,
              {},
              [](const http::Request&) -> boost::asio::awaitable<http::Reply> {
                throw std::runtime_error("handler fault");
                // Not reached, but it makes the lambda a coroutine. Without it the throw would
                // happen in the plain call, which is the case /throws-now covers; with it the
                // exception comes out of the awaited coroutine.
                co_return http::Reply{};
              }})
        .add({http::Verb::get,
              "/throws-now",
              0,
              {},
              [](const http::Request&) -> http::Reply { throw std::runtime_error("instant handler fault"); }})
        .add({http::Verb::get,
              "/large",
              0,
              {},
              [](const http::Request&) {
                http::Reply reply;
                reply.body.assign(kLargeReplyBytes, 'x');
                return reply;
              }})
        .add({http::Verb::get, "/query", 0, {}, [](const http::Request& r) -> boost::asio::awaitable<http::Reply> {
                co_return http::writeJSON(200, json::Object{{"q", r.queryParam("q")}, {"path", r.path}});
              }});
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto server = Server::listen("127.0.0.1:0", router_, 2, {}, nullptr, GetParam());
    // A failure returns from SetUp with server_ still empty, which TearDown checks for.
    ASSERT_THAT(server, IsOk());
    // The server must be in its final place before the thread starts, since the thread calls run()
    // on this member.
    server_.emplace(std::move(*server));
    const std::string address = server_->localAddress();
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    thread_ = std::jthread([this] { runResult_ = server_->run(); });
  }

  void TearDown() override {
    // Empty when listening failed, or when the test has already stopped and destroyed the server
    // itself.
    if (!server_) return;
    server_->stop();
    // run() writes runResult_ on the other thread, so the result may be read only after the join.
    thread_.join();
    EXPECT_THAT(runResult_, IsOk());
  }

  http::Router router_;
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  core::Status runResult_;
  std::atomic<int> handlerCalls_{0};
};

INSTANTIATE_TEST_SUITE_P(SocketIo, ServerTest, ::testing::Values(SocketIo::kRingWhereOffered, SocketIo::kReactor),
                         testing::socketIoName);

TEST_P(ServerTest, AddressIsLoopbackWithTheChosenPort) {
  EXPECT_THAT(server_->localAddress(), StartsWith("127.0.0.1:"));
  EXPECT_NE(port_, 0);
}

TEST_P(ServerTest, KeepAliveCarriesSeveralRequests) {
  RawClient c(port_);
  for (int i = 0; i < 2; ++i) {
    c.send(get("/health"));
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    // HTTP/1.1 connections persist by default, so staying open needs no header.
    EXPECT_EQ(r->header("connection"), "");
    EXPECT_THAT(r->header("date"), HasSubstr(" GMT"));
  }
}

TEST_P(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(port_);
  // All three requests leave in one send, so the server may hold the later ones while it answers
  // the first. It must neither lose those bytes nor reorder the replies.
  c.send(post("/echo", "first") + get("/query?q=second") + post("/echo", "third"));
  auto a = c.readReply();
  auto b = c.readReply();
  auto d = c.readReply();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "{\"body\":\"first\"}\n");
  // The handler lists "q" first, but the keys arrive in alphabetical order.
  EXPECT_EQ(b->body, "{\"path\":\"/query\",\"q\":\"second\"}\n");
  EXPECT_EQ(d->body, "{\"body\":\"third\"}\n");
}

TEST_P(ServerTest, WithoutTheYieldAndTheShortSlicesRequestsAreServedAlike) {
  ServerLimits limits;
  limits.ioThreads = {.yieldBeforeSleep = false, .timeSlice = std::chrono::microseconds(0)};
  // A second server over the fixture's router, with the same handlers and the same kind of socket
  // I/O. Only the thread limits differ, so the replies have to match those of the fixture's
  // server.
  testing::TestServer plain(router_, limits, nullptr, 2, GetParam());
  RawClient c(plain.port());
  c.send(post("/echo", "first") + post("/echo", "second"));
  auto a = c.readReply();
  auto b = c.readReply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "{\"body\":\"first\"}\n");
  EXPECT_EQ(b->body, "{\"body\":\"second\"}\n");
  c.send(get("/health"));
  auto d = c.readReply();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "{\"ok\":true}\n");
}

TEST_P(ServerTest, RouterAnswersOnTheWire) {
  RawClient c(port_);
  // The three body bytes must be dropped although no handler takes them; left in the buffer, they
  // would turn the next request line into "abcFOO /nowhere".
  c.send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc");
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "GET, HEAD");
  EXPECT_EQ(r->header("content-type"), http::kTextContentType);
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->body, http::kMethodNotAllowedBody);

  // An unknown path gives 404 even with an unknown method; 405 is for a path that exists under
  // other methods.
  c.send("FOO /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, http::kNotFoundBody);

  // The doubled slash is answered with a redirect to the cleaned path, and the query survives.
  // Status 307 tells the client to repeat the request with the same method.
  c.send(get("//health?x=1"));
  r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("location"), "/health?x=1");
  EXPECT_EQ(handlerCalls_, 0);
}

TEST_P(ServerTest, HeadHasTheHeadersOfGetAndNoBody) {
  RawClient c(port_);
  c.send("HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/query?q=next"));
  auto head = c.readReply(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body GET would send, here 12 bytes including the newline, although
  // none of them follow.
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string_view("{\"ok\":true}\n").size()));
  EXPECT_EQ(head->header("content-type"), "application/json");
  // Had the body been sent, it would stand where the next reply's status line is expected.
  auto next = c.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"path\":\"/query\",\"q\":\"next\"}\n");
}

TEST_P(ServerTest, ChunkedBodyIsJoined) {
  RawClient c(port_);
  // The first chunk carries an extension, which must not end up in the body: 3 and 4 bytes join to
  // "abcdefg".
  c.send(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"body\":\"abcdefg\"}\n");
  // Answered only if the closing zero chunk and its blank line were consumed too.
  c.send(get("/health"));
  EXPECT_TRUE(c.readReply());
}

TEST_P(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient c(port_);
  c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.readExactly(std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size());
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"body\":\"hello\"}\n");
}

TEST_P(ServerTest, BodyIsCutAtTheLimit) {
  RawClient c(port_);
  // Of these 116 bytes the handler gets 16, and the other 100 are left for the server to discard.
  const std::string body(kEchoLimit + 100, 'x');
  c.send(post("/echo", body));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"body\":\"" + std::string(kEchoLimit, 'x') + "\"}\n");
  EXPECT_EQ(r->header("connection"), "");
  // The small remainder was read and dropped: the next request is parsed from a clean start.
  c.send(get("/health"));
  auto next = c.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_P(ServerTest, LargeUnreadRemainderClosesTheConnection) {
  RawClient c(port_);
  // Declares far more than is sent or ever read; the reply must not wait for it.
  c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'y'));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"body\":\"" + std::string(kEchoLimit, 'y') + "\"}\n");
  // With nearly 100 million bytes still announced, reading on to reach the next request is not
  // worthwhile, so the connection is given up instead.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_P(ServerTest, GuardAnswersBeforeTheBodyIsRead) {
  {
    // The client waits for "100 Continue", which never comes: the reply is the guard's, and the
    // connection closes since the body may or may not follow.
    RawClient c(port_);
    c.send("POST /guarded HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // A body sent along is dropped, never handed on, and the connection stays usable.
    RawClient c(port_);
    // Both requests go out together, so the second is parsed correctly only if exactly the 11
    // bytes of the rejected body were skipped.
    c.send(post("/guarded", "secret body") + post("/guarded", "second", "X-Key: yes\r\n"));
    auto rejected = c.readReply();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, 401);
    auto accepted = c.readReply();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body, "{\"body\":\"second\"}\n");
  }
  // Only the request with the key got to the handler; neither rejected one did.
  EXPECT_EQ(handlerCalls_, 1);
}

TEST_P(ServerTest, HeadersDoNotCarryOverToTheNextRequest) {
  RawClient c(port_);
  // The second request has no key. Were a header of the first still stored, the guard would let it
  // through and the status would be 200.
  c.send(post("/guarded", "a", "X-Other: 1\r\nX-Key: yes\r\n") + post("/guarded", "b"));
  auto first = c.readReply();
  auto second = c.readReply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 401);
}

TEST_P(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string cases[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET /health HTTP/1.1\r\n\r\n",                        // no Host
      "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "GET health HTTP/1.1\r\nHost: localhost\r\n\r\n",      // not a path
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  // Each case needs a new client, because the server closes the connection after its 400.
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    RawClient c(port_);
    c.send(request);
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  // This includes the malformed chunk sent to /echo: its headers are fine and its route exists,
  // yet the handler is not called with a partial body.
  EXPECT_EQ(handlerCalls_, 0);
}

TEST_P(ServerTest, OversizedHeaderGets431AndClose) {
  RawClient c(port_);
  // One header line of 70 KiB, which is more than the default limits allow for the headers.
  c.send(get("/health", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.closedByPeer());
}

TEST_P(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient c(port_);
    c.send("GET /health HTTP/1.0\r\n\r\n");
    auto r = c.readReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(port_);
    c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.readReply();
    ASSERT_TRUE(r);
    // An HTTP/1.0 client assumes that the connection closes, so the server has to say that it
    // stays open.
    EXPECT_EQ(r->header("connection"), "keep-alive");
    // Without its own keep-alive header this request is still answered, which shows that the
    // connection outlived the first.
    c.send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.readReply());
  }
}

TEST_P(ServerTest, ConnectionCloseIsHonoured) {
  RawClient c(port_);
  c.send(get("/health", "Connection: close\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_P(ServerTest, AnExceptionEndsOnlyItsConnection) {
  // Opened before any fault and used after each one, so it shows that connections already open are
  // left alone; `fresh` shows that new ones are still accepted.
  RawClient bystander(port_);
  bystander.send(get("/health"));
  ASSERT_TRUE(bystander.readReply());

  for (const std::string_view target : {"/throws", "/throws-now"}) {
    SCOPED_TRACE(std::string(target));
    RawClient c(port_);
    c.send(get(target));
    // No reply is expected for a handler that throws: the client just sees the connection end.
    EXPECT_TRUE(c.closedByPeer());

    bystander.send(get("/health"));
    EXPECT_TRUE(bystander.readReply());
    RawClient fresh(port_);
    fresh.send(get("/health"));
    EXPECT_TRUE(fresh.readReply());
  }
}

// A connection's coroutine waits in the reactor or the ring for the socket to take more, another's
// for a request; stopping the server destroys them there, with everything they hold (the
// sanitizers see a leak otherwise).
TEST_P(ServerTest, StoppingDuringAWriteAndAReadFreesTheConnections) {
  // With a small receive buffer and no reads from this client, the 8 MiB reply cannot be
  // delivered, so its write is still pending when the server stops.
  RawClient writing(port_, /*receiveBuffer=*/4096);
  writing.send(get("/large"));
  RawClient reading(port_);
  reading.send(get("/health"));
  ASSERT_TRUE(reading.readReply());  // it now waits for the next request
  // Leaves time for the write to fill the socket and for the other connection to begin its next
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_->stop();
  thread_.join();
  EXPECT_THAT(runResult_, IsOk());
  // Destroys the server inside the test, after its thread has ended. TearDown then finds server_
  // empty and does not stop or join a second time.
  server_.reset();
}

TEST_P(ServerTest, AReplyLargerThanTheSocketTakesArrivesWholeToASlowReader) {
  RawClient c(port_, /*receiveBuffer=*/4096);
  // The second request is sent along at once, so its reply has to wait until the last byte of the
  // large one has been written.
  c.send(get("/large") + get("/health"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's write fills the socket
  const std::optional<RawReply> large = c.readReply();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body.size(), kLargeReplyBytes);
  // Checks the content as well as the size: a part sent twice or skipped could leave other bytes,
  // such as the next reply's headers, inside the body.
  EXPECT_EQ(large->body.find_first_not_of('x'), std::string::npos);
  // The connection goes on after a reply written in parts.
  const std::optional<RawReply> next = c.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// A client that ended its sending side still reads its reply, however long the reply waits for
// it: the socket fills while the client sleeps, and the rest goes out as it reads.
TEST_P(ServerTest, AHalfClosedSlowReaderGetsAReplyLargerThanTheSocketTakes) {
  RawClient c(port_, /*receiveBuffer=*/4096);
  c.send(get("/large"));
  // The server can now read an end of stream while most of the reply is unsent, and it must not
  // take that for a client that has gone.
  c.shutdownWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's write fills the socket
  const std::optional<RawReply> large = c.readReply();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body.size(), kLargeReplyBytes);
}

// Runs in a child process: it lowers the open-files limit of the whole process.
TEST(ServerAcceptTest, RunningOutOfDescriptorsIsRetried) {
  // This style runs the test binary anew for the child instead of continuing from a fork, which is
  // unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // dup(0) finds the lowest free descriptor number, and that number becomes the limit. If it is 9,
  // only 0 to 8 may be used and all are taken, so accept fails until the old limit returns. The
  // waiting client must then get its 200. Exit code 10 means that listening failed, 12 connecting,
  // 13 writing, and 11 that the answer was not a 200. The parent wants code 0 and also the retry
  // message on standard error.
  EXPECT_EXIT(
      {
        http::Router router;
        router.add({http::Verb::get, "/health", 0, {}, [](const http::Request&) -> boost::asio::awaitable<http::Reply> {
                      co_return http::writeJSON(200, json::Object{});
                    }});
        auto server = Server::listen("127.0.0.1:0", router, 1);
        if (!server) std::_Exit(10);
        const std::string address = server->localAddress();
        const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        // Threads start while descriptors are free: UndefinedBehaviorSanitizer's checks at a
        // thread's start need a pipe of their own.
        std::jthread serving([&] { (void)server->run(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // The client's socket exists before the limit drops; connected afterwards, it waits in the
        // backlog while no descriptor number is free below the limit: every accept fails.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = dup(0);
        close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &tight);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::_Exit(12);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        setrlimit(RLIMIT_NOFILE, &saved);
        const std::string request = get("/health");
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::_Exit(13);
        timeval tv{};
        tv.tv_sec = 5;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char reply[64] = {};
        const ssize_t n = read(fd, reply, sizeof reply);
        server->stop();
        const std::string_view answer(reply, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::_Exit(answer.starts_with("HTTP/1.1 200") ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "too many open files; retrying in 5ms");
}

TEST(ServerListenTest, SecondListenerOnTheSamePortFails) {
  http::Router router;
  auto first = Server::listen("127.0.0.1:0", router, 1);
  ASSERT_THAT(first, IsOk());
  const std::string address = first->localAddress();
  // Uses the address the first listener reports, with the real port in place of 0. `first` must
  // stay alive, or the port would be free again.
  auto second = Server::listen(address, router, 1);
  EXPECT_THAT(second, HasErrorText("listen tcp " + address + ": bind: address already in use"));
}

TEST(ServerListenTest, AddressForms) {
  http::Router router;
  auto any = Server::listen(":0", router, 1);
  ASSERT_THAT(any, IsOk());
  // An empty host means all interfaces; whether that shows as the IPv6 or the IPv4 wildcard
  // depends on the host.
  EXPECT_THAT(any->localAddress(), ::testing::MatchesRegex(R"((\[::\]|0\.0\.0\.0):[0-9]+)"));
  auto named = Server::listen("localhost:0", router, 1);
  ASSERT_THAT(named, IsOk());
  // The name resolves to the IPv4 loopback address even on hosts where it also has an IPv6 one.
  EXPECT_THAT(named->localAddress(), StartsWith("127.0.0.1:"));
  if (auto v6 = Server::listen("[::1]:0", router, 1)) {  // hosts without IPv6 skip this one
    EXPECT_THAT(v6->localAddress(), StartsWith("[::1]:"));
  }
}

TEST(ServerListenTest, MalformedAddresses) {
  struct Case {
    std::string_view address;
    std::string_view want;
  };
  // The errors differ in what they quote: a badly formed address is repeated whole, while a bad
  // port is named alone. 99999 is a number but exceeds 65535, the highest port; text that is not a
  // number is looked up as a service name.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  http::Router router;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    EXPECT_THAT(Server::listen(c.address, router, 1), HasErrorText(std::string(c.want)));
  }
}

}  // namespace
}  // namespace engine
