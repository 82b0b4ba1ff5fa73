#include "http/request.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/target.h"

namespace http {
namespace {

TEST(RequestTest, HeaderIsFoundWithoutRegardToCaseFirstValueTrimmed) {
  Request r;
  r.headers = {{"X-Api-Key", "  first \t"}, {"x-api-key", "second"}, {"Empty", ""}};
  EXPECT_EQ(r.header("X-API-Key"), "first");
  EXPECT_EQ(r.header("x-api-key"), "first");
  EXPECT_EQ(r.header("Empty"), "");
  EXPECT_EQ(r.header("Missing"), "");
}

TEST(RequestTest, QueryParamDecoding) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"password=abc", "password", "abc"},
      {"a=1&password=p%40ss+word", "password", "p@ss word"},
      {"password=first&password=second", "password", "first"},
      {"password=%zz&password=good", "password", "good"},  // a bad escape drops only its pair
      {"password=%4", "password", ""},
      {"password=50%", "password", ""},
      {"pass%77ord=x", "password", "x"},  // names are decoded too
      {"password", "password", ""},       // no "=": empty value
      {"password=a=b", "password", "a=b"},
      {"password=%E4%B8%AD", "password", "中"},
      {"password=a%2Bb", "password", "a+b"},
      {"&&password=x&", "password", "x"},
      {"password=a;b&password=c", "password", "c"},  // a pair with a semicolon is dropped
      {"other=1", "password", ""},
      {"", "password", ""},
      {"limit=10", "limit", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.queryParam(c.name), c.want);
  }
}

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
TEST(ClientTest, ResetIsAResetAndNeverAnEndOfStream) {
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
    EXPECT_EQ(Client(pair.server).reset(), c.reset);
  }
  EXPECT_FALSE(Client().reset());  // no socket
}

TEST(TargetTest, SplitsOriginAndAbsoluteForms) {
  struct Case {
    std::string_view target;
    bool valid;
    std::string_view path;
    std::string_view query;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/health", true, "/health", "", false},
      {"/contact/read?limit=5&x", true, "/contact/read", "limit=5&x", true},
      {"/a?", true, "/a", "", true},
      {"http://127.0.0.1:8080/health?x=1", true, "/health", "x=1", true},
      {"HTTP://host", true, "/", "", false},
      {"http://host?q", true, "/", "q", true},
      {"*", false, "", "", false},
      {"host:80", false, "", "", false},
      {"health", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const std::optional<Target> t = splitTarget(c.target);
    ASSERT_EQ(t.has_value(), c.valid);
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
  }
}

}  // namespace
}  // namespace http
