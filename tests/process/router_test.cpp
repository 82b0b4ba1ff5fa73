// The router's own replies over the wire: 404, 405 with "Allow", 307 to the clean path, HEAD on
// GET routes; exact paths only; none of them depends on the key.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The suite's service is started with this key, so requests without it show that the router
// answers before any key check.
constexpr std::string_view kKey = "router-test-key-0123456789";

// Makes lookup and ordering ignore the case of header names. Comparing two maps with == still
// compares the name text exactly.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// Every header but Date, which changes every second.
HeaderMap headersOf(const HttpResponse& r) {
  // emplace keeps the first value when a header is repeated, so a second one with the same name
  // does not show up in the map.
  HeaderMap m;
  for (const auto& [k, v] : r.headers) {
    if (::strcasecmp(k.c_str(), "Date") != 0) m.emplace(k, v);
  }
  return m;
}

// One service is started for the whole suite and shared through static members, so a test must
// leave it running and unchanged for the next.
class RouterProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    core::Result<testing_support::RunningService> svc = testing_support::startService(
        {"-bind", "127.0.0.1:0", "-state-dir", dir_->str(), "-api-key", std::string(kKey)});
    // A failure here returns with service_ still null; SetUp() then reports it for the tests.
    ASSERT_THAT(svc, IsOk());
    service_ = new testing_support::RunningService(std::move(*svc));
  }
  static void TearDownTestSuite() {
    // The service is deleted before the directory it works in. If the start failed, the pointer is
    // null and delete does nothing.
    delete service_;
    delete dir_;
  }
  // A fatal failure in SetUp() keeps the test body from running, so no test dereferences the null
  // pointer.
  void SetUp() override { ASSERT_NE(service_, nullptr) << "the service did not start"; }
  static HttpResponse call(std::string_view method, std::string_view target, const Headers& headers = {}) {
    core::Result<HttpResponse> r = HttpClient::fetch(service_->port, method, target, headers);
    EXPECT_THAT(r, IsOk());
    return r ? *std::move(r) : HttpResponse{};
  }

  static testing_support::TempDir* dir_;
  static testing_support::RunningService* service_;
};
testing_support::TempDir* RouterProcessTest::dir_ = nullptr;
testing_support::RunningService* RouterProcessTest::service_ = nullptr;

// "404 page not found" has 18 characters, and with its newline 19. "Method Not Allowed" happens to
// have the same length, hence the same Content-Length in the 405 cases.
const HeaderMap kNotFoundHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "19"}};

TEST_F(RouterProcessTest, RepliesOfTheRouterItself) {
  // GET /mcp appears with and without the key and must give the same 405. The 404 cases show that
  // a trailing slash, a longer path or another letter case is a different path.
  const struct {
    std::string method, target;
    Headers headers;
    int status;
    HeaderMap wantHeaders;
    std::string body;
  } cases[] = {
      {"POST",
       "/health",
       {},
       405,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "GET, HEAD"},
        {"Content-Length", "19"}},
       "Method Not Allowed\n"},
      {"GET",
       "/mcp",
       {},
       405,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "POST"},
        {"Content-Length", "19"}},
       "Method Not Allowed\n"},
      {"GET",
       "/mcp",
       {{"X-API-Key", std::string(kKey)}},
       405,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "POST"},
        {"Content-Length", "19"}},
       "Method Not Allowed\n"},
      {"DELETE",
       "/contact/send",
       {},
       405,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Allow", "POST"},
        {"Content-Length", "19"}},
       "Method Not Allowed\n"},
      {"GET", "/nope", {}, 404, kNotFoundHeaders, "404 page not found\n"},
      {"GET", "/health/", {}, 404, kNotFoundHeaders, "404 page not found\n"},
      {"GET", "/health/more", {}, 404, kNotFoundHeaders, "404 page not found\n"},
      {"GET", "/HEALTH", {}, 404, kNotFoundHeaders, "404 page not found\n"},
      {"GET", "/", {}, 404, kNotFoundHeaders, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = call(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // Whole maps are compared, so an unexpected extra header fails just as a missing one does.
    EXPECT_EQ(headersOf(r), c.wantHeaders);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RouterProcessTest, UncleanPathsRedirectToTheCleanPathWithTheQuery) {
  // The query is carried over as it stands, but a lone "?" is dropped. A ".." that would climb
  // above the root stays there, so /nope/../../contact/status becomes /contact/status.
  const struct {
    std::string method, target, location;
  } cases[] = {
      {"GET", "//health", "/health"},
      {"GET", "/x/../health?a=1&b", "/health?a=1&b"},
      {"GET", "/x/../health?", "/health"},
      {"HEAD", "/./health", "/health"},
      {"POST", "/v1//chat/completions", "/v1/chat/completions"},
      {"POST", "/./mcp", "/mcp"},
      {"GET", "/nope/../../contact/status", "/contact/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // No key is sent: the router answers before any key check.
    const HttpResponse r = call(c.method, c.target);
    // 307 tells the client to repeat the same method and body, which the POST cases depend on.
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(RouterProcessTest, HeadOnAGetRouteHasTheHeadersAndNoBody) {
  const HttpResponse get = call("GET", "/health");
  ASSERT_EQ(get.status, 200);
  const HttpResponse head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce what GET would send, Content-Length included, though no body follows.
  EXPECT_EQ(headersOf(head), headersOf(get));
  EXPECT_EQ(head.body, "");
  // The raw reply has to stop at the blank line that ends the headers.
  EXPECT_TRUE(head.raw.ends_with("\r\n\r\n"));
}

TEST_F(RouterProcessTest, ManyRequestsOnOneConnectionAnsweredInOrder) {
  core::Result<HttpClient> c = HttpClient::connect(service_->port);
  ASSERT_THAT(c, IsOk());
  // All five requests go out before any reply is read. The POST is refused with 405, yet its
  // 3-byte body must still be consumed, or the next request would begin with "abcGET".
  ASSERT_THAT(c->send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n"
                      "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                      "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"),
              IsOk());
  // The flag marks the reply to HEAD. Its Content-Length describes a body that is not sent, and a
  // reader unaware of this would take bytes of the next reply.
  const std::vector<std::pair<int, bool>> want = {{200, false}, {404, false}, {200, true}, {405, false}, {200, false}};
  for (const auto& [status, head] : want) {
    core::Result<HttpResponse> r = c->readResponse(head);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, status);
  }
}

// On the default loopback listener a page whose name was made to resolve to 127.0.0.1 must not
// reach any route: its Host names no loopback host.
TEST_F(RouterProcessTest, HostMustNameLoopback) {
  // A name below localhost and the bracketed IPv6 address pass as well, and "api.localhost:1"
  // shows that the port in Host need not be the real one. A foreign name is refused even with the
  // right port.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(service_->port), 200},
      {"localhost", 200},
      {"api.localhost:1", 200},
      {"[::1]", 200},
      {"attacker.example", 421},
      {"attacker.example:" + std::to_string(service_->port), 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    core::Result<HttpClient> client = HttpClient::connect(service_->port);
    ASSERT_THAT(client, IsOk());
    // The request is written by hand so that Host is exactly the text of the case.
    ASSERT_THAT(client->send("GET /contact/status HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"), IsOk());
    core::Result<HttpResponse> r = client->readResponse();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->status, c.status);
    // A refused request also ends the connection: the header announces it, and the socket must
    // then really close.
    if (c.status == 421) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(client->waitForClose());
    }
  }
}

TEST_F(RouterProcessTest, AgentBodiesThatCannotBeReadGetTheJsonError) {
  const std::string want = "{\"error\":{\"message\":\"read body failed\",\"type\":\"bad_request\"}}\n";
  for (const std::string path : {"/v1/chat/completions", "/mcp"}) {
    for (const bool chunked : {true, false}) {
      SCOPED_TRACE(path + (chunked ? " malformed chunks" : " cut short"));
      core::Result<HttpClient> client = HttpClient::connect(service_->port);
      ASSERT_THAT(client, IsOk());
      // The right key and a loopback Host are sent so that the request gets as far as reading its
      // body and is not refused earlier.
      const std::string head =
          "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nX-API-Key: " + std::string(kKey) + "\r\n";
      // "zz" is no hexadecimal chunk size, so the first form is malformed at once. The second
      // promises 100 bytes and delivers 11.
      ASSERT_THAT(client->send(chunked ? head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"
                                       : head + "Content-Length: 100\r\n\r\n{\"model\":1}"),
                  IsOk());
      // Closing only the sending side tells the service that the other 89 bytes will not come,
      // while the reply can still be read. Without it the service would go on waiting for them.
      if (!chunked) client->shutdownWrite();
      core::Result<HttpResponse> r = client->readResponse();
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      // Both routes and both kinds of damage must give the same JSON bytes.
      EXPECT_EQ(r->body, want);
    }
  }
}

}  // namespace
