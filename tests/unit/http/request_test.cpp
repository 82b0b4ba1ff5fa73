/*
 * Checks how request text is read: header lookup, query parameter decoding and the splitting of a
 * request target, and also how a Client reports a reset. Both lookups give an empty string for an
 * absent name as well as for an empty value, whereas splitTarget gives an empty optional for a
 * target it rejects.
 */
#include "http/request.h"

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
  // A raw "+" decodes to a space, but "%2B" yields a plus that stays one, so "a%2Bb" is "a+b".
  // Only the first "=" separates name from value. An escape cut short, as in "%4" or "50%", gives
  // the same empty result as an absent name.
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

// A client with no connection is never gone; one with a connection says what its peer says.
TEST(ClientTest, ResetIsWhatThePeerTells) {
  struct FixedPeer final : Peer {
    explicit FixedPeer(bool r) : wasReset(r) {}
    bool reset() const override { return wasReset; }
    bool wasReset;
  };
  EXPECT_FALSE(Client().reset());
  // Named locals, so that both peers outlive the temporary Clients made from them.
  const FixedPeer live(false);
  const FixedPeer gone(true);
  EXPECT_FALSE(Client(live).reset());
  EXPECT_TRUE(Client(gone).reset());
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
    // A rejected target has no parts to compare, so the path and query columns of the invalid rows
    // are never read.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->hasQuery, c.hasQuery);
  }
}

}  // namespace
}  // namespace http
