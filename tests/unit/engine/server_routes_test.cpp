// What routes can ask of the connection: a step before the body, a reply for a body that cannot
// be read, replies with a file, large bodies off the I/O thread, and whether the client is still
// there. Also the framing the connection refuses or ends on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/connection.h"
#include "http/messages.h"
#include "unit/engine/raw_client.h"
#include "unit/engine/test_server.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

// The route hands jsonReply this text without the final newline; the reply on the wire ends with
// one, so the expected text has it.
const std::string kUnreadableBody = "{\"error\":\"unreadable\"}\n";

// A reply file that hands out `bytes` in pieces of at most 1000 bytes, as a file that gives its
// bytes in pieces would.
class PiecewiseFile final : public http::ReplyFile {
 public:
  explicit PiecewiseFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  // Copies the smallest of the room in `out`, 1000 bytes and what is left after `offset`. `offset`
  // must not exceed size(), since the subtraction is unsigned and would wrap. At the end it
  // returns 0. With the fixture's 8388608 bytes and a large `out`, 8388 reads give 1000 bytes each
  // and the last gives 608.
  core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const override {
    const std::size_t n = std::min<std::size_t>({out.size(), 1000, bytes_.size() - offset});
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

 private:
  std::string bytes_;
};

std::shared_ptr<const http::ReplyFile> fileWith(const std::string& bytes) {
  return std::make_shared<const PiecewiseFile>(bytes);
}

class ServerRoutesTest : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so server_ is constructed over a router_ that has no
  // routes yet. They are added here, before a test body opens its first client.
  ServerRoutesTest() {
    // Only /strict carries this reply as its last field; /plain is otherwise the same route, so
    // the two show what the field changes.
    http::Reply unreadable = http::jsonReply(400, "{\"error\":\"unreadable\"}");
    router_
        .add({http::Verb::post,
              "/strict",
              1024,
              {},
              [](const http::Request& r) { return http::jsonReply(200, std::to_string(r.body.size())); },
              unreadable})
        .add({http::Verb::post,
              "/plain",
              1024,
              {},
              [](const http::Request& r) { return http::jsonReply(200, std::to_string(r.body.size())); }})
        .add({http::Verb::post,
              "/prepared",
              1024,
              {},
              http::Handler::beforeBody<int>(
                  [this](const http::Request& r) -> boost::asio::awaitable<int> {
                    bodyAtPrepare_ = r.body.size();
                    co_return 7;
                  },
                  [this](const http::Request& r, const http::Client&, const int& found) -> http::Answer {
                    // Both halves matter: the earlier step must have seen an empty body and this
                    // handler a filled one.
                    handlerSawBody_ = bodyAtPrepare_ == 0 && !r.body.empty();
                    return http::jsonReply(200, std::to_string(found));
                  })})
        .add({http::Verb::get, "/next", 0, {}, [](const http::Request&) { return http::jsonReply(200, "\"next\""); }})
        .add({http::Verb::get,
              "/file",
              0,
              {},
              [this](const http::Request&) {
                http::Reply reply;
                reply.contentType = http::kJsonContentType;
                reply.body = "[";
                reply.file = file_;
                reply.tail = "]\n";
                return reply;
              }})
        .add({http::Verb::post,
              "/thread",
              1 << 20,
              {},
              [this](const http::Request&) {
                // Asks the pool whether the calling thread is one of its own, so the reply itself
                // reports where the handler ran.
                const bool onPool = pool_.get_executor().running_in_this_thread();
                return http::jsonReply(200, onPool ? "\"pool\"" : "\"io\"");
              }})
        .add({http::Verb::get, "/reset", 0, {}, [this](const http::Request&, const http::Client& c) -> http::Answer {
                return waitForReset(c);
              }});
  }

  // Asks the client whether it was reset, at the start and then until it was or a second passed.
  boost::asio::awaitable<http::Reply> waitForReset(const http::Client& c) {
    resetAtStart_ = c.reset();
    resetStarted_ = true;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 100 && !c.reset(); ++i) {
      timer.expires_after(10ms);
      // Waiting on a timer gives the thread back between checks. The server has a single I/O
      // thread, and a blocking sleep here would keep it from noticing the reset.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The result is stored before resetChecked_, because the test reads it as soon as that flag
    // turns true.
    resetLater_ = c.reset();
    resetChecked_ = true;
    co_return http::jsonReply(200, "{}");
  }

  std::string fileBytes_ = std::string(8 * 1024 * 1024, 'f');  // more than a socket buffer
  std::shared_ptr<const http::ReplyFile> file_ = fileWith(fileBytes_);
  // Starts at a value the test's step does not store, so reading 0 proves that the step ran and
  // saw no body.
  std::atomic<std::size_t> bodyAtPrepare_{99};
  std::atomic<bool> handlerSawBody_{false};
  // resetAtStart_ starts as true, the opposite of what the test expects, so the check cannot pass
  // unless the handler wrote it.
  std::atomic<bool> resetAtStart_{true}, resetStarted_{false}, resetLater_{false}, resetChecked_{false};
  // The router and the pool are declared before the server that is given them, so they are
  // destroyed after it.
  http::Router router_;
  http::BlockingPool pool_{1};
  TestServer server_{router_, ServerLimits{}, &pool_, /*ioThreads=*/1};
};

TEST_F(ServerRoutesTest, ABodyThatCannotBeReadGetsTheRouteReply) {
  struct Case {
    const char* name;
    std::string path;
    std::string head;  // after the request line and Host
    std::string body;
    bool halfClose;
    int status;
    std::string replyBody;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // Promises 100 bytes, of which the cases send 11. Only the half-close tells the server that the
  // other 89 will not come; without it the server would go on waiting for them.
  const std::string cut = "Content-Length: 100\r\n\r\n";
  const Case cases[] = {
      {"malformed chunks", "/strict", chunked, "zz\r\n", false, 400, kUnreadableBody},
      {"body cut short", "/strict", cut, "hello world", true, 400, kUnreadableBody},
      {"malformed chunks, no route reply", "/plain", chunked, "zz\r\n", false, 400, std::string(http::kBadRequestBody)},
      {"body cut short, no route reply", "/plain", cut, "hello world", true, 400, std::string(http::kBadRequestBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.send("POST " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" + c.head + c.body);
    if (c.halfClose) client.shutdownWrite();
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.replyBody);
    // After a body that could not be read there is no known start for a next request, so the
    // connection has to end.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(ServerRoutesTest, FramingTheServerRefusesOrEndsOn) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closes;
  };
  // An unknown coding gets 501 even when chunked follows it and would mark the end of the body,
  // while an empty coding is a malformed request and gets 400. A chunked HTTP/1.0 request is
  // answered, but the connection closes although the client asked for keep-alive.
  const Case cases[] = {
      {"unknown coding", "POST /plain HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501, true},
      {"unknown coding before chunked",
       "POST /plain HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501,
       true},
      {"empty coding", "POST /plain HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\n\r\n", 400, true},
      {"HTTP/1.0 with chunked",
       "POST /plain HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       true},
      {"HTTP/1.1 with chunked",
       "POST /plain HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.send(c.request);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 501) {
      EXPECT_EQ(reply->body, http::kNotImplementedBody);
    } else if (c.status == 200) {
      EXPECT_EQ(reply->body, "3\n");
    }
    if (c.closes) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(client.closedByPeer());
    } else {
      // A second reply on the same connection shows that the chunked body was consumed to its last
      // byte.
      client.send("GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_TRUE(client.readReply());
    }
  }
}

TEST_F(ServerRoutesTest, TheStepBeforeTheBodyRunsBeforeItAndHandsOnWhatItFound) {
  RawClient client(server_.port());
  // The client holds the body back until it is told to continue, which fixes the order: headers,
  // step, interim reply, body, handler.
  client.send("POST /prepared HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(client.readExactly(std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size()));
  EXPECT_EQ(bodyAtPrepare_, 0u);  // it ran before "100 Continue" was sent
  client.send("hello");
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "7\n");
  EXPECT_TRUE(handlerSawBody_);
}

TEST_F(ServerRoutesTest, AFileReplyIsBodyFileAndTail) {
  RawClient client(server_.port());
  client.send(
      "HEAD /file HTTP/1.1\r\nHost: localhost\r\n\r\nGET /file HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The length announced must cover all three parts: 1 + 8388608 + 2 = 8388611 bytes.
  const std::string whole = "[" + fileBytes_ + "]\n";
  // The HEAD reply announces that length but carries no body, so the reader has to be told not to
  // expect one.
  auto head = client.readReply(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), std::to_string(whole.size()));
  auto get = client.readReply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("content-type"), http::kJsonContentType);
  EXPECT_TRUE(get->body == whole);  // not EXPECT_EQ: 8 MiB in a failure message helps nobody
  auto next = client.readReply();   // the connection goes on after the file
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerRoutesTest, LargeBodiesAreAnsweredOffTheIoThread) {
  RawClient client(server_.port());
  struct Case {
    std::size_t bytes;
    std::string where;
  };
  // The threshold itself still counts as small; one byte more moves the handler to the pool. The
  // large body stands in the middle so that the last case also shows the same connection returning
  // to the I/O thread.
  for (const Case& c : {Case{100, "\"io\"\n"}, Case{http::kLargeBodyBytes + 1, "\"pool\"\n"},
                        Case{http::kLargeBodyBytes, "\"io\"\n"}}) {
    SCOPED_TRACE(c.bytes);
    client.send("POST /thread HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(c.bytes) + "\r\n\r\n" +
                std::string(c.bytes, 'b'));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.where);
  }
}

// A client that ended its side while the handler ran is still there and reads the reply; one that
// reset the connection is told apart.
TEST_F(ServerRoutesTest, ClientResetTellsAResetFromAnEndOfStream) {
  // Gives up after 500 waits of 10 ms, about five seconds. That has to be longer than the
  // handler's own second, which the half-closed case uses up in full because no reset ever comes.
  const auto awaitFlag = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
  };
  for (const bool resets : {false, true}) {
    SCOPED_TRACE(resets ? "reset" : "half-closed");
    // Cleared before the request goes out; otherwise the second pass would see the flags left by
    // the first and not wait.
    resetStarted_ = resetChecked_ = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string_view request = "GET /reset HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(awaitFlag(resetStarted_));
    if (resets) {
      // Lingering switched on with a timeout of zero makes close() send a reset instead of an
      // orderly end of stream.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    ASSERT_TRUE(awaitFlag(resetChecked_));
    EXPECT_FALSE(resetAtStart_);
    EXPECT_EQ(resetLater_, resets);
    if (!resets) {
      // The buffer is zeroed and recv gets one byte less than its size, so the text is always
      // terminated for the string_view made from it.
      char reply[64] = {};
      EXPECT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
      EXPECT_EQ(std::string_view(reply).substr(0, 12), "HTTP/1.1 200");
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace engine
