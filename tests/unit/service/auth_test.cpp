/*
 * Checks how a request proves it holds the server's API key, and what the replies look like. The
 * guard answers nothing to let a request through and a complete unauthorized reply to stop it,
 * while the key check gives the same verdict as a bool. Header lists are turned into requests and
 * run through both, against a server record that the fixture fills with a fixed key. The last test
 * runs the handler that hands the key out and compares its body byte for byte.
 */
#include "service/auth.h"

#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/reply.h"
#include "service/auth_messages.h"
#include "support/run_handler.h"

namespace service {
namespace {

using testing_support::runHandler;

constexpr std::string_view kKey = "Kq7-test-key-0123456789";
// Differs from kKey in its first letter only, so a comparison that ignored case would accept it.
constexpr std::string_view kKeyOneLetterCase = "kq7-test-key-0123456789";
constexpr std::string_view kUnauthorizedBody =
    "{\"error\":\"unauthorized\",\"message\":\"invalid or missing api key\"}\n";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers are a list of pairs rather than a map, so a test can repeat a name and fix the order
// in which the copies arrive.
http::Request requestWith(Headers headers) {
  http::Request r;
  r.method = http::Verb::post;
  r.target = r.path = "/v1/chat/completions";
  r.headers = std::move(headers);
  return r;
}

class AuthTest : public testing::Test {
 protected:
  // The constructor runs anew for each test, so a test may change the key in its record without
  // affecting the others.
  AuthTest() { server_.apiKey = std::string(kKey); }
  ServerRecord server_;
};

struct HeaderCase {
  std::string_view name;
  Headers headers;
  bool accepted;
};

// Takes the scheme word and its separator from the service's own constant; the rejected variants
// in the table spell theirs out by hand.
std::string bearer(std::string_view key) { return std::string(kBearerPrefix) + std::string(key); }

TEST_F(AuthTest, FindsTheKeyInTheHeaders) {
  const std::string key(kKey);
  // The cases fix the order of precedence as well as the spelling. A wrong X-API-Key is final even
  // beside a good bearer key, and of two X-API-Key headers the first decides. Header names match
  // in any case, but the scheme word and the key must match exactly, with a single space between
  // them.
  const HeaderCase cases[] = {
      {"exact key in X-API-Key", {{"X-API-Key", key}}, true},
      {"lower-case X-API-Key name", {{"x-api-key", key}}, true},
      {"Bearer", {{"Authorization", bearer(kKey)}}, true},
      {"lower-case Authorization name", {{"authorization", bearer(kKey)}}, true},
      {"no headers", {}, false},
      {"scheme word in lower case", {{"Authorization", "bearer " + key}}, false},
      {"scheme word in upper case", {{"Authorization", "BEARER " + key}}, false},
      {"two spaces after the scheme", {{"Authorization", "Bearer  " + key}}, false},
      {"Basic scheme", {{"Authorization", "Basic " + key}}, false},
      {"only the key in Authorization", {{"Authorization", key}}, false},
      {"only the scheme", {{"Authorization", "Bearer"}}, false},
      {"empty X-API-Key, good Bearer", {{"X-API-Key", ""}, {"Authorization", bearer(kKey)}}, true},
      {"wrong X-API-Key, good Bearer", {{"X-API-Key", "wrong-key-0123456789"}, {"Authorization", bearer(kKey)}}, false},
      {"two X-API-Key, first good", {{"X-API-Key", key}, {"X-API-Key", "wrong-key-0123456789"}}, true},
      {"two X-API-Key, first wrong", {{"X-API-Key", "wrong-key-0123456789"}, {"X-API-Key", key}}, false},
      {"one letter's case changed", {{"X-API-Key", std::string(kKeyOneLetterCase)}}, false},
      {"Bearer with one letter's case changed", {{"Authorization", bearer(kKeyOneLetterCase)}}, false},
      {"key with a suffix", {{"X-API-Key", key + "x"}}, false},
      {"prefix of the key", {{"X-API-Key", key.substr(0, key.size() - 1)}}, false},
      {"key in another header", {{"X-Api-Token", key}}, false},
  };
  // The guard and the predicate the server asks about a foreign Origin are one check.
  const http::KeyCheck presentsKey = keyCheck(server_);
  const http::Guard guard = auth(server_);
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means the request may go on, so acceptance is the negation of has_value().
    EXPECT_EQ(!guard(requestWith(c.headers)).has_value(), c.accepted);
    EXPECT_EQ(presentsKey(requestWith(c.headers)), c.accepted);
  }
}

// A request in which the server's key check already found the key is not hashed again; any other
// request is.
TEST_F(AuthTest, TheGuardTakesTheKeyTheServerFoundAsFound) {
  int asked = 0;
  // This predicate always refuses and counts its calls, so a pass can come only from the flag on
  // the request, and the count shows whether the guard asked at all.
  const http::Guard guard = auth([&asked](const http::Request&) {
    ++asked;
    return false;
  });
  // The request has no headers, so keyPresented alone must carry it through.
  http::Request found = requestWith({});
  found.keyPresented = true;
  EXPECT_EQ(guard(found), std::nullopt);
  EXPECT_EQ(asked, 0);
  // The real key is in the header, yet the guard refuses: without the flag, the predicate's answer
  // is what counts.
  EXPECT_TRUE(guard(requestWith({{"X-API-Key", std::string(kKey)}})).has_value());
  EXPECT_EQ(asked, 1);
}

TEST_F(AuthTest, UnauthorizedReplyIsExact) {
  const http::Reply reply = unauthorizedReply();
  EXPECT_EQ(reply.status, kUnauthorizedStatus);
  EXPECT_EQ(reply.contentType, http::kJsonContentType);
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, kUnauthorizedBody);
}

TEST_F(AuthTest, GuardPassesOnlyTheKey) {
  const http::Guard guard = auth(server_);
  EXPECT_EQ(guard(requestWith({{"X-API-Key", std::string(kKey)}})), std::nullopt);

  for (const Headers& headers : {Headers{}, Headers{{"X-API-Key", "wrong-key-0123456789"}}}) {
    const std::optional<http::Reply> reply = guard(requestWith(headers));
    // A fatal assertion, because the lines below dereference the optional.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, kUnauthorizedStatus);
    EXPECT_EQ(reply->body, kUnauthorizedBody);
  }
}

TEST_F(AuthTest, ApiKeyReplyCarriesTheKeyAsJsonText) {
  struct Case {
    std::string_view key;
    std::string_view body;
  };
  const Case cases[] = {
      {kKey, "{\"api_key\":\"Kq7-test-key-0123456789\"}\n"},
      {"a<b>&c\"d\\e-0123456789", "{\"api_key\":\"a\\u003cb\\u003e\\u0026c\\\"d\\\\e-0123456789\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The record is changed before the handler is made from it, and the request presents the same
    // key, so each case is consistent in itself.
    server_.apiKey = std::string(c.key);
    const http::Reply reply = runHandler(apiKeyHandler(server_), requestWith({{"X-API-Key", server_.apiKey}}));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.contentType, http::kJsonContentType);
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace service
