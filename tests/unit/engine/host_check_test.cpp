#include "engine/host_check.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/local_names.h"
#include "http/messages.h"
#include "unit/engine/raw_client.h"
#include "unit/engine/test_server.h"

namespace engine {
namespace {

// Host and Origin values against a loopback listener bound to "myhost.Example", on a machine
// named "box.lan" whose hosts file maps "printer-proxy" to a loopback address. Any address passes
// in a Host, only a loopback one in an Origin.
TEST(HostCheckTest, OnALoopbackListenerOnlyNamesNoOtherDnsDecidesPass) {
  const HostCheck check("myhost.Example", /*loopback=*/true, {"box.lan", "box", "Printer-Proxy."});
  struct Case {
    std::string_view host;
    bool allowed;
  };
  const Case hosts[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:18646", true},
      {"10.1.2.3:80", true},  // any IP literal: no name to rebind
      {"127.1", true},        // the short forms the address parser takes
      {"127.1:18646", true},
      {"2130706433", true},
      {"0x7f.1", true},
      {"0x7F000001:80", true},
      {"0177.0.0.1", true},
      {"1.2.3", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]", true},
      {"[fe80::1%25eth0]:80", true},
      {"", true},  // an empty Host names nothing a page could have rebound
      {":80", true},
      {"localhost", true},
      {"LocalHost:1", true},
      {"localhost.", true},
      {"localhost.:80", true},
      {"app.localhost", true},
      {"a.b.LOCALHOST.:9", true},
      {"myhost.example", true},  // the bind host's own name
      {"MYHOST.EXAMPLE.:80", true},
      {"box", true},  // the machine's names, with and without the domain
      {"BOX.lan:18646", true},
      {"printer-proxy", true},  // mapped to loopback by the hosts file
      {"attacker.example", false},
      {"attacker.example:18646", false},
      {"localhost.attacker.example", false},
      {"box.attacker.example", false},
      {"notlocalhost", false},
      {".localhost", false},
      {".", false},
      {"localhost:", false},
      {"localhost:abc", false},
      {"localhost:123456", false},
      {"127.0.0.1.attacker.example", false},
      {"127.0.0.1 attacker.example", false},  // inet_aton would stop at the blank
      {"127.0.0.256", false},
      {"0x7g.1", false},
      {"1e1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[nonsense]", false},
      {"[fe80::1%]", false},
      {"::1", false},
  };
  for (const Case& c : hosts) {
    EXPECT_EQ(check.allows(c.host), c.allowed) << "Host: " << c.host;
  }
  EXPECT_FALSE(HostCheck("127.0.0.1", true).allows("127.0.0.1.nip.example"));
  EXPECT_FALSE(HostCheck("127.0.0.1", true).allows("box"));

  const Case origins[] = {
      {"http://localhost:3000", true},
      {"http://127.0.0.1:18646", true},
      {"https://app.localhost", true},
      {"http://[::1]:5173", true},
      {"http://box.lan:8080", true},
      {"http://printer-proxy", true},
      {"vscode-webview://localhost", true},
      // An address names the page's server: only a loopback one is this machine.
      {"http://127.7.8.9", true},
      {"http://127.1:3000", true},
      {"http://2130706433", true},
      {"http://0x7f.1", true},
      {"http://[::1]", true},
      {"http://[::ffff:127.0.0.1]:8080", true},
      {"http://[::ffff:7f00:2]", true},
      {"http://203.0.113.7", false},
      {"http://192.168.1.20:8080", false},
      {"http://10.1.2.3", false},
      {"http://3405803783", false},  // 203.0.113.7 as one number
      {"http://0xcb.0x00.0x71.7", false},
      {"http://0.0.0.0", false},
      {"http://0", false},
      {"http://128.0.0.1", false},
      {"http://[2001:db8::1]", false},
      {"http://[::]", false},
      {"http://[::ffff:203.0.113.7]", false},
      {"http://[::127.0.0.1]", false},  // IPv4-compatible form: not loopback
      {"http://[fe80::1%25eth0]:80", false},
      {"http://evil.example", false},
      {"http://evil.example:18646", false},
      {"null", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
      {"moz-extension://0d5b6c3e-7f1a-4c2b-9d3e-5f6a7b8c9d0e", false},
      {"http://", false},  // an empty host is fine in Host, not in an origin
      {"http://:3000", false},
      {"", false},
      {"localhost", false},
      {"://localhost", false},
      {"http://localhost/path", false},
      {"http://evil.example@localhost", false},
      {"http://localhost.evil.example", false},
      {"ht tp://localhost", false},
  };
  for (const Case& c : origins) {
    EXPECT_EQ(check.allowsOrigin(c.host), c.allowed) << "Origin: " << c.host;
  }
}

TEST(HostCheckTest, LoopbackNamesComeFromTheHostsFile) {
  constexpr std::string_view kHosts =
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1 Box.lan box   # the machine\n"
      "::1 ip6-localhost ip6-loopback\r\n"
      "# 127.0.0.1 commented.example\n"
      "10.0.0.7 nas nas.lan\n"
      "0.0.0.0 blocked.example\n"
      "\n"
      "  127.0.0.2\tdev.test.\n"
      "fe80::1 link-local\n"
      "127.0.0.1";
  EXPECT_EQ(loopbackNamesIn(kHosts),
            (std::vector<std::string>{"localhost", "box.lan", "box", "ip6-localhost", "ip6-loopback", "dev.test"}));
  EXPECT_TRUE(loopbackNamesIn("").empty());
}

TEST(HostCheckTest, ANonLoopbackListenerTakesEveryHost) {
  for (const HostCheck& check : {HostCheck(), HostCheck("0.0.0.0", false)}) {
    EXPECT_TRUE(check.allows("attacker.example"));
    EXPECT_TRUE(check.allows(""));
  }
}

TEST(HostCheckTest, TheServerAnswers421BeforeRouting) {
  http::Router router;
  std::atomic<bool> called = false;
  router.add({http::Verb::get, "/health", 0, {}, [&](const http::Request&) {
                called = true;
                return http::jsonReply(200, "{}");
              }});
  testing::TestServer server(router);
  testing::RawClient c(server.port());
  c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  auto ok = c.readReply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = c.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421);
  EXPECT_EQ(refused->header("content-type"), http::kTextContentType);
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_EQ(refused->body, http::kMisdirectedBody);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(called);  // only by the first request
}

// An empty Host is served, and the connection goes on to judge the next request's Host; an
// Origin from elsewhere is refused before routing with 403, in the manner of the 421.
TEST(HostCheckTest, AnEmptyHostIsServedAndAForeignOriginGets403) {
  http::Router router;
  std::atomic<int> calls = 0;
  router.add({http::Verb::get, "/health", 0, {}, [&](const http::Request&) {
                ++calls;
                return http::jsonReply(200, "{}");
              }});
  testing::TestServer server(router);
  testing::RawClient c(server.port());
  c.send(
      "GET /health HTTP/1.1\r\nHost:\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  auto empty = c.readReply();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  auto named = c.readReply();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 421);

  testing::RawClient page(server.port());
  page.send(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n");
  auto local = page.readReply();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  auto refused = page.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->header("content-type"), http::kTextContentType);
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_EQ(refused->body, http::kForbiddenBody);
  EXPECT_TRUE(page.closedByPeer());
  EXPECT_EQ(calls, 2);
}

// A request from a foreign Origin is served when the server's key check finds the key. The check
// is asked only then, once per request however many Origin fields it has, and what it found holds
// for that request alone: the next one on the connection starts without it.
TEST(HostCheckTest, AForeignOriginIsServedWhenTheKeyCheckPasses) {
  std::atomic<int> asked = 0;
  ServerLimits limits;
  limits.presentsKey = [&](const http::Request& request) {
    ++asked;
    return request.header("X-API-Key") == "the-key";
  };
  http::Router router;
  router.add({http::Verb::get, "/health", 0, {}, [](const http::Request& request) {
                return http::jsonReply(200, request.keyPresented ? "{\"key\":true}" : "{}");
              }});
  testing::TestServer server(router, limits);
  testing::RawClient c(server.port());
  const struct {
    std::string_view headers;
    int status;
    std::string_view body;
    int askedSoFar;
  } requests[] = {
      {"Origin: null\r\nOrigin: http://evil.example\r\nX-API-Key: the-key\r\n", 200, "{\"key\":true}\n", 1},
      {"", 200, "{}\n", 1},
      {"Origin: http://localhost:3000\r\nX-API-Key: the-key\r\n", 200, "{}\n", 1},
      {"Origin: http://203.0.113.7\r\nX-API-Key: the-key\r\n", 200, "{\"key\":true}\n", 2},
      {"Origin: http://evil.example\r\nX-API-Key: another-key\r\n", 403, http::kForbiddenBody, 3},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.headers);
    c.send(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(r.headers).append("\r\n"));
    auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, r.status);
    EXPECT_EQ(reply->body, r.body);
    EXPECT_EQ(asked, r.askedSoFar);
  }
  EXPECT_TRUE(c.closedByPeer());
}

}  // namespace
}  // namespace engine
