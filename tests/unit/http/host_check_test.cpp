/*
 * Checks which Host values a listener accepts, first on the check alone and then through a running
 * server. A loopback listener takes IP literals, localhost names and its own bind name, which
 * stops DNS rebinding, where a foreign name is made to resolve to the local machine; other
 * listeners take everything. In the server the check comes before routing, and a refused request
 * gets 421 and a closed connection.
 */
#include "http/host_check.h"

#include <atomic>

#include <gtest/gtest.h>

#include "http/messages.h"
#include "unit/http/raw_client.h"
#include "unit/http/test_server.h"

namespace http {
namespace {

TEST(HostCheckTest, OnALoopbackListenerOnlyLoopbackNamesPass) {
  const HostCheck check("myhost.Example", /*loopback=*/true);
  struct Case {
    std::string_view host;
    bool allowed;
  };
  // Names compare without regard to case and with one trailing dot ignored, so
  // "MYHOST.EXAMPLE.:80" matches the bind name. A port must be present after its colon, numeric
  // and not too long: "localhost:" and "localhost:123456" fail. An IPv6 literal needs its
  // brackets, which is why "::1" is refused.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:18646", true},
      {"10.1.2.3:80", true},  // any IP literal: no name to rebind
      {"[::1]", true},
      {"[::1]:8080", true},
      {"localhost", true},
      {"LocalHost:1", true},
      {"localhost.", true},
      {"localhost.:80", true},
      {"app.localhost", true},
      {"a.b.LOCALHOST.:9", true},
      {"myhost.example", true},  // the bind host's own name
      {"MYHOST.EXAMPLE.:80", true},
      {"attacker.example", false},
      {"attacker.example:18646", false},
      {"localhost.attacker.example", false},
      {"notlocalhost", false},
      {".localhost", false},
      {"", false},
      {"localhost:", false},
      {"localhost:abc", false},
      {"localhost:123456", false},
      {"127.0.0.1.attacker.example", false},
      {"127.0.0.256", false},
      {"1.2.3", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[nonsense]", false},
      {"::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.allows(c.host), c.allowed) << c.host;
  }
  // This name starts with the bind host's text, so a prefix comparison would wrongly let it pass.
  EXPECT_FALSE(HostCheck("127.0.0.1", true).allows("127.0.0.1.nip.example"));
}

TEST(HostCheckTest, ANonLoopbackListenerTakesEveryHost) {
  for (const HostCheck& check : {HostCheck(), HostCheck("0.0.0.0", false)}) {
    EXPECT_TRUE(check.allows("attacker.example"));
    EXPECT_TRUE(check.allows(""));
  }
}

TEST(HostCheckTest, TheServerAnswers421BeforeRouting) {
  Router router;
  // Atomic because the server may call the handler on another thread than the one that reads the
  // flag.
  std::atomic<bool> called = false;
  router.add({Verb::get, "/health", 0, {}, [&](const Request&) {
                called = true;
                return jsonReply(200, "{}");
              }});
  testing::TestServer server(router);
  testing::RawClient c(server.port());
  // Both requests go out in one write on one connection, so the second follows a Host that has
  // already passed. That shows the check is made for each request and not once per connection.
  c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  auto ok = c.readReply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = c.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421);
  EXPECT_EQ(refused->header("content-type"), kTextContentType);
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_EQ(refused->body, kMisdirectedBody);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(called);  // only by the first request
}

// The connection remembers the last Host that passed; before any has, an empty one is still judged.
TEST(HostCheckTest, AnEmptyHostOnANewConnectionIsRefused) {
  Router router;
  router.add({Verb::get, "/health", 0, {}, [](const Request&) { return jsonReply(200, "{}"); }});
  testing::TestServer server(router);
  testing::RawClient c(server.port());
  c.send("GET /health HTTP/1.1\r\nHost:\r\n\r\n");
  auto refused = c.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421);
}

}  // namespace
}  // namespace http
