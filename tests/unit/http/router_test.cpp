/*
 * Checks the router's decision for a method and a target, without running any handler. The path is
 * cleaned first, and a changed path is redirected; an unchanged one is looked up exactly, and only
 * then does the method matter. The outcome is either a route or a ready answer: 307, 404 or 405.
 * The answers' headers and bodies are checked too, as is the path cleaning on its own.
 */
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/messages.h"
#include "http/target.h"

namespace http {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// Gives a route something to hold; matching never calls it, so its reply is of no importance.
Handler noHandler() {
  return [](const Request&) -> boost::asio::awaitable<Reply> { co_return Reply{}; };
}

std::string headerOf(const Reply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.headers) {
    if (n == name) return v;
  }
  // A marker instead of an empty text, so a missing header is not taken for one with an empty
  // value.
  return "<absent>";
}

// The router's decision for a target as sent; every target here splits (the connection refuses
// one that does not before routing).
Router::Match matchText(const Router& router, Verb method, std::string_view text) {
  const std::optional<Target> target = splitTarget(text);
  if (!target) {
    ADD_FAILURE() << "unsplittable target " << text;
    // Returns an empty match so that the caller's own checks also fail, instead of reading a
    // target that does not exist.
    return {};
  }
  return router.match(method, *target);
}

class RouterTest : public ::testing::Test {
 protected:
  // The routes cover a GET alone, a POST alone, and one path with both methods, which is what the
  // Allow lists need.
  RouterTest() {
    router_.add({Verb::get, "/health", 0, {}, noHandler()})
        .add({Verb::post, "/mcp", 1024, {}, noHandler()})
        .add({Verb::get, "/both", 0, {}, noHandler()})
        .add({Verb::post, "/both", 0, {}, noHandler()});
  }
  Router router_;
};

TEST_F(RouterTest, MatchesMethodAndExactPath) {
  struct Case {
    Verb method;
    std::string_view target;
    std::string_view wantPath;  // empty: no route takes it
    unsigned wantStatus;        // of the router's own answer when no route takes it
  };
  // The order of the steps shows in the statuses. "/nope/." is redirected although "/nope" has no
  // route, so cleaning comes before the lookup; an unknown method gives 404 on "/nope" but 405 on
  // "/health", so the path comes before the method. "/health/" gets 404 and no redirect, because
  // cleaning keeps a trailing slash and the lookup is exact.
  const Case cases[] = {
      {Verb::get, "/health", "/health", 0},
      {Verb::head, "/health", "/health", 0},  // a GET route also takes HEAD
      {Verb::get, "/health?x=1", "/health", 0},
      {Verb::get, "http://localhost:1/health", "/health", 0},
      {Verb::post, "/mcp", "/mcp", 0},
      {Verb::post, "/both", "/both", 0},
      {Verb::get, "/health/", "", 404},
      {Verb::get, "/health/x", "", 404},
      {Verb::get, "/Health", "", 404},
      {Verb::get, "/nope", "", 404},
      {Verb::unknown, "/nope", "", 404},
      {Verb::post, "/health", "", 405},
      {Verb::unknown, "/health", "", 405},  // a method the parser does not know, such as FOO
      {Verb::get, "/mcp", "", 405},
      {Verb::head, "/mcp", "", 405},
      {Verb::get, "//health", "", 307},
      {Verb::get, "/./health", "", 307},
      {Verb::post, "/a/../mcp", "", 307},  // redirected before the method is looked at
      {Verb::get, "/nope/.", "", 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const Router::Match m = matchText(router_, c.method, c.target);
    // A match holds a route or an answer, never both, so each branch also checks that the other
    // one is empty.
    if (!c.wantPath.empty()) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->path, c.wantPath);
      EXPECT_FALSE(m.answer.has_value());
    } else {
      EXPECT_EQ(m.route, nullptr);
      ASSERT_TRUE(m.answer.has_value());
      EXPECT_EQ(m.answer->status, c.wantStatus);
    }
  }
}

TEST_F(RouterTest, MethodNotAllowedListsTheRouteMethods) {
  struct Case {
    Verb method;
    std::string_view target;
    std::string_view wantAllow;
  };
  // HEAD is listed wherever GET is registered, since a GET route takes it too. "/both" was added
  // as two routes, yet one header names the methods of both.
  const Case cases[] = {
      {Verb::post, "/health", "GET, HEAD"},
      {Verb::get, "/mcp", "POST"},
      {Verb::put, "/both", "GET, HEAD, POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const Router::Match m = matchText(router_, c.method, c.target);
    ASSERT_TRUE(m.answer.has_value());
    EXPECT_EQ(m.answer->status, 405u);
    EXPECT_EQ(headerOf(*m.answer, "Allow"), c.wantAllow);
    EXPECT_EQ(m.answer->body, kMethodNotAllowedBody);
    EXPECT_EQ(m.answer->contentType, kTextContentType);
    EXPECT_THAT(m.answer->headers, Contains(Pair(std::string(kNosniffHeader), std::string(kNosniffValue))));
  }
}

TEST_F(RouterTest, NotFoundIsPlainText) {
  const Router::Match m = matchText(router_, Verb::get, "/missing");
  ASSERT_TRUE(m.answer.has_value());
  EXPECT_EQ(m.answer->body, kNotFoundBody);
  EXPECT_EQ(m.answer->contentType, kTextContentType);
  EXPECT_THAT(m.answer->headers, Contains(Pair(std::string(kNosniffHeader), std::string(kNosniffValue))));
  // Allow belongs to the 405 answer; a path that no route has offers no methods to list.
  EXPECT_EQ(headerOf(*m.answer, "Allow"), "<absent>");
}

TEST_F(RouterTest, RedirectKeepsTheQuery) {
  struct Case {
    std::string_view target;
    std::string_view wantLocation;
  };
  const Case cases[] = {
      {"//health", "/health"},
      {"//health?a=1&b=%20", "/health?a=1&b=%20"},
      {"/x/../health?", "/health"},  // an empty query leaves no bare "?"
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"http://h//health?q", "/health?q"},
      {"//evil.example/x", "/evil.example/x"},  // never a protocol-relative Location
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const Router::Match m = matchText(router_, Verb::get, c.target);
    ASSERT_TRUE(m.answer.has_value());
    EXPECT_EQ(m.answer->status, 307u);
    EXPECT_EQ(headerOf(*m.answer, "Location"), c.wantLocation);
  }
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Each ".." removes the segment before it and stops at the root: "/a/b/../../health" drops b,
  // then a, and leaves "/health". A trailing slash is kept, but "/health/." ends in a dot segment
  // and so loses it, unlike "/health/./". Only whole "." and ".." segments are special; "..." and
  // "..b" are ordinary names. A missing leading slash is added.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/health", "/health"},
      {"/health/", "/health/"},
      {"//health", "/health"},
      {"/health//", "/health/"},
      {"/./health", "/health"},
      {"/health/.", "/health"},
      {"/health/./", "/health/"},
      {"/a/../health", "/health"},
      {"/a/b/../../health", "/health"},
      {"/../health", "/health"},
      {"/../../", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"health", "/health"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
    // The router redirects exactly the paths that cleaning changes.
    if (!c.in.empty() && c.in.front() == '/') {
      // An empty router has no route to return, so there is always an answer: 404 when the path is
      // already clean, as with "/health/", and 307 when it is not, as with "/health//". Inputs
      // without a leading slash are left out because they do not split as targets.
      Router router;
      const Router::Match m = matchText(router, Verb::get, c.in);
      ASSERT_TRUE(m.answer.has_value());
      EXPECT_EQ(m.answer->status == 307, cleanPath(c.in) != c.in);
    }
  }
}

}  // namespace
}  // namespace http
