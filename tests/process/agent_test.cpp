// The key check, GET /api-key and the two agent endpoints, against the real binary on a loopback
// port of the system's choosing.
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_messages.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Starts with a capital letter, which KeyIsFoundInEitherHeader lowers to get a key that differs
// only in case.
constexpr std::string_view kKey = "Kq7-process-key-0123456789";
// Compared whole, with its final newline. Here "error" is a string, whereas errorBody builds an
// object under that name.
constexpr std::string_view kUnauthorizedBody =
    "{\"error\":\"unauthorized\",\"message\":\"invalid or missing api key\"}\n";
// These must equal the limits in the service, 4194304 and 8388608 bytes, because
// BodiesAreCutAtTheRouteLimit builds documents that end exactly there.
constexpr std::size_t kChatLimit = 4 * 1024 * 1024;
constexpr std::size_t kMcpLimit = 8 * 1024 * 1024;

Headers withKey() { return {{"X-API-Key", std::string(kKey)}}; }

// Type comes first in the arguments but second in the text. Nothing is escaped, so neither may
// hold a quote or a backslash. Doubled braces are how fmt writes a single one.
std::string errorBody(std::string_view type, std::string_view message) {
  return fmt::format("{{\"error\":{{\"message\":\"{}\",\"type\":\"{}\"}}}}\n", message, type);
}

// All tests share one service process and its directories, so files written by one are seen by the
// next. ProtectedRoutesAnswerUnauthorizedBeforeAnythingElse expects both media roots to hold no
// files, so a test with a successful send does not belong in this fixture.
class AgentProcessTest : public testing::Test {
 protected:
  // Runs once, before the first test. A failed start is kept as text in startError_, and SetUp
  // then reports it for each test.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing_support::TempDir>();
    // The flags have two dashes here and one in security_test.cpp, so between them the tests use
    // both spellings.
    core::Result<testing_support::RunningService> svc = testing_support::startService(
        {"--bind", "127.0.0.1:0", "--api-key", std::string(kKey), "--state-dir", (*dir_ / "state").string(),
         "--pool-root", (*dir_ / "pool-root").string(), "--quaestor-root", (*dir_ / "quaestor-root").string()});
    if (svc) {
      service_.emplace(std::move(*svc));
    } else {
      startError_ = svc.error().text();
    }
  }
  static void TearDownTestSuite() {
    // The service goes first, so that its directory is not removed while the handle to the process
    // still exists.
    service_.reset();
    dir_.reset();
  }
  // A fatal failure in SetUp skips the test body, so call() does not reach an empty service_.
  void SetUp() override { ASSERT_TRUE(service_.has_value()) << startError_; }

  // ASSERT macros need a void function, so a failed request is recorded with EXPECT and an empty
  // response goes back, which lets the caller's own checks run on.
  static HttpResponse call(std::string_view method, std::string_view target, const Headers& headers = {},
                           std::string_view body = {}) {
    core::Result<HttpResponse> r = HttpClient::fetch(service_->port, method, target, headers, body);
    EXPECT_THAT(r, IsOk());
    return r ? *std::move(r) : HttpResponse{};
  }

  static std::vector<std::filesystem::path> filesUnder(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The service may not have created the root yet; that counts as no files, not as an error.
    if (!std::filesystem::exists(root, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline std::unique_ptr<testing_support::TempDir> dir_;
  static inline std::optional<testing_support::RunningService> service_;
  static inline std::string startError_;
};

TEST_F(AgentProcessTest, ProtectedRoutesAnswerUnauthorizedBeforeAnythingElse) {
  struct Route {
    std::string_view method, target, body;
  };
  // Bodies that the handlers would refuse (or, for a send, act on): the key check comes first.
  const Route routes[] = {
      {"GET", "/api-key", ""},
      {"POST", "/v1/chat/completions", "{not json"},
      {"POST", "/mcp", "[1,2"},
      {"POST", "/contact/send", R"({"text":"hello","kind":"task"})"},
  };
  const std::string key(kKey);
  // The scheme must be exactly "Bearer" and one space. In the last row the wrong X-API-Key decides
  // alone and the good Bearer is not tried; compare the empty X-API-Key in the next test, which
  // does give way to it.
  const std::pair<std::string_view, Headers> presented[] = {
      {"no key", {}},
      {"wrong X-API-Key", {{"X-API-Key", "wrong-key-0123456789"}}},
      {"empty X-API-Key", {{"X-API-Key", ""}}},
      {"scheme word in lower case", {{"Authorization", "bearer " + key}}},
      {"two spaces after the scheme", {{"Authorization", "Bearer  " + key}}},
      {"Basic scheme", {{"Authorization", "Basic " + key}}},
      {"only the key in Authorization", {{"Authorization", key}}},
      {"wrong X-API-Key beside a good Bearer",
       {{"X-API-Key", "wrong-key-0123456789"}, {"Authorization", "Bearer " + key}}},
  };
  // Four routes times eight sets of headers make 32 requests, all with the same answer. Broken
  // bodies would earn a 400 if a handler saw them before the key check.
  for (const Route& route : routes) {
    for (const auto& [name, headers] : presented) {
      SCOPED_TRACE(fmt::format("{} {} with {}", route.method, route.target, name));
      const HttpResponse r = call(route.method, route.target, headers, route.body);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
      // Comparing the full body also shows that the reply does not tell which header was wrong or
      // why.
      EXPECT_EQ(r.body, kUnauthorizedBody);
    }
  }
  // The send route was among those refused, so a file here would mean that a message was handled
  // without a key.
  EXPECT_THAT(filesUnder(*dir_ / "pool-root"), testing::IsEmpty());
  EXPECT_THAT(filesUnder(*dir_ / "quaestor-root"), testing::IsEmpty());
}

TEST_F(AgentProcessTest, KeyIsFoundInEitherHeader) {
  const std::string key(kKey);
  std::string oneLetterCase = key;
  oneLetterCase[0] = 'k';
  const std::string apiKeyBody = fmt::format("{{\"api_key\":\"{}\"}}\n", kKey);
  struct Case {
    std::string_view name;
    Headers headers;
    int status;
  };
  // With two X-API-Key headers the first one counts, so the same pair gives 200 or 401 depending
  // on order. Spaces around the value are ignored, and header names match in any case, but the key
  // itself is case-sensitive.
  const Case cases[] = {
      {"X-API-Key", {{"X-API-Key", key}}, 200},
      {"lower-case x-api-key", {{"x-api-key", key}}, 200},
      {"X-API-Key with spaces around", {{"X-API-Key", "  " + key + " "}}, 200},
      {"Bearer", {{"Authorization", "Bearer " + key}}, 200},
      {"lower-case authorization", {{"authorization", "Bearer " + key}}, 200},
      {"empty X-API-Key beside a good Bearer", {{"X-API-Key", ""}, {"Authorization", "Bearer " + key}}, 200},
      {"two X-API-Key, the first good", {{"X-API-Key", key}, {"X-API-Key", "wrong-key-0123456789"}}, 200},
      {"two X-API-Key, the first wrong", {{"X-API-Key", "wrong-key-0123456789"}, {"X-API-Key", key}}, 401},
      {"one letter's case changed", {{"X-API-Key", oneLetterCase}}, 401},
      {"Bearer, one letter's case changed", {{"Authorization", "Bearer " + oneLetterCase}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = call("GET", "/api-key", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.status == 200 ? apiKeyBody : std::string(kUnauthorizedBody));
  }
}

TEST_F(AgentProcessTest, RouterAnswersBeforeTheKeyCheck) {
  // Without a key the answer is still 405; if the key check ran before the router it would be 401.
  for (const Headers& headers : {withKey(), Headers{}}) {
    const HttpResponse r = call("GET", "/mcp", headers);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "POST");
  }
  // The path lacks its final "s". The 404 comes without a key, so unknown paths are not hidden
  // behind a 401.
  EXPECT_EQ(call("POST", "/v1/chat/completion", {}, "{}").status, 404);
  // An open route ignores a wrong key.
  EXPECT_EQ(call("GET", "/health", {{"X-API-Key", "wrong-key-0123456789"}}).status, 200);
}

TEST_F(AgentProcessTest, ChatCompletionEchoesTheLastMessage) {
  // The last message is echoed whatever its role: the assistant's "<b>&" and not the user's "a".
  // Although the request sets "stream", the answer is a single JSON object.
  const HttpResponse r = call("POST", "/v1/chat/completions",
                              {{"Authorization", "Bearer " + std::string(kKey)}, {"Content-Type", "application/json"}},
                              R"({"model":"m-1","stream":true,"messages":[{"role":"user","content":"a"},)"
                              R"({"role":"assistant","content":"<b>&"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  static const std::regex kShape(
      R"(\{"choices":\[\{"finish_reason":"stop","index":0,"message":\{"content":"vorn-web-agent echo: \\u003cb\\u003e\\u0026","role":"assistant"\}\}\],"created":[0-9]+,"id":"chatcmpl-[0-9a-f]{24}","model":"m-1","object":"chat.completion","usage":\{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0\}\}\n)");
  EXPECT_TRUE(std::regex_match(r.body, kShape)) << r.body;

  // "null" is valid JSON but brings no messages, while an empty body is not JSON at all, so the
  // two give different errors.
  EXPECT_EQ(call("POST", "/v1/chat/completions", withKey(), "null").body,
            errorBody(agent::kTypeInvalidRequest, agent::kErrMessagesEmpty));
  EXPECT_EQ(call("POST", "/v1/chat/completions", withKey(), "").body,
            errorBody(agent::kTypeInvalidRequest, agent::kErrInvalidJsonBody));
}

TEST_F(AgentProcessTest, McpAnswersEveryMethod) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view reply;
  };
  // Replies are compared byte for byte. The id returns with its own type, be it number, string or
  // object, and loses the white space between its tokens but not the space inside "x y". The
  // initialize reply names the server's protocol version, not the one requested. A request without
  // an id gets "id":null.
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2026-07-28",)"
       R"("serverInfo":{"name":"vorn-web-agent","version":"0.1.0"}}})"
       "\n"},
      {"tools/list", R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})",
       R"({"id":"two","jsonrpc":"2.0","result":{"tools":[{"description":"query service health",)"
       R"("inputSchema":{"properties":{},"type":"object"},"name":"health"},{"description":"echo a message",)"
       R"("inputSchema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"echo"}]}})"
       "\n"},
      {"echo, id over several lines",
       "{\"jsonrpc\":\"2.0\",\"id\":{\n  \"n\" : [ 3 , \"x y\" ]\n},\"method\":\"tools/call\","
       "\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"hi <there> & you\"}}}",
       R"({"id":{"n":[3,"x y"]},"jsonrpc":"2.0","result":{"content":[{"text":"hi \u003cthere\u003e \u0026 you",)"
       R"("type":"text"}],"isError":false}})"
       "\n"},
      {"health", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"health"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"vorn-web-agent alive","type":"text"}],"isError":false}})"
       "\n"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = call("POST", "/mcp", withKey(), c.body);
    // An unknown method also gets 200, since that error travels inside the JSON-RPC reply as code
    // -32601.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.reply);
  }
  // Here "jsonrpc" is a number, so the request itself is invalid: status 400 and the plain error
  // object, not a JSON-RPC reply.
  const HttpResponse bad = call("POST", "/mcp", withKey(), R"({"jsonrpc":2,"id":1,"method":"initialize"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, errorBody(agent::kTypeInvalidRequest, agent::kErrInvalidRpc));
}

// A member given twice fails the request when any occurrence has the wrong type, whichever
// member it is; otherwise the last occurrence counts.
TEST_F(AgentProcessTest, MembersGivenTwiceAreJudgedAlike) {
  struct Case {
    std::string_view target;
    std::string_view body;
    int status;
    std::string_view bodyHas;
  };
  // In the first row the model "x" would do, but the earlier 5 already fails the request. In the
  // third both lists are valid, so the later one wins and "b" is echoed. The /mcp rows also show
  // that "jsonrpc" may be left out.
  const Case cases[] = {
      {"/v1/chat/completions", R"({"model":5,"model":"x","messages":[{"content":"a"}]})", 400, "invalid JSON body"},
      {"/v1/chat/completions", R"({"messages":5,"messages":[{"content":"a"}]})", 400, "invalid JSON body"},
      {"/v1/chat/completions", R"({"messages":[{"content":"a"}],"messages":[{"content":"b"}]})", 200,
       "vorn-web-agent echo: b"},
      {"/mcp", R"({"method":5,"method":"initialize","id":1})", 400, "invalid JSON-RPC"},
      {"/mcp", R"({"method":"initialize","id":1,"id":"two"})", 200, R"({"id":"two",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpResponse r = call("POST", c.target, withKey(), c.body);
    EXPECT_EQ(r.status, c.status);
    // Only a part is compared, because chat replies hold an id and a time that change.
    EXPECT_THAT(r.body, testing::HasSubstr(std::string(c.bodyHas)));
  }
}

TEST_F(AgentProcessTest, BodiesAreCutAtTheRouteLimit) {
  struct Case {
    std::string_view target;
    std::size_t limit;
    std::string_view head, tail;  // a document: head, filler, tail
    std::string_view invalidMessage;
  };
  // Each head ends inside an open string and each tail closes it, so filler of any length between
  // them gives a valid document.
  const Case cases[] = {
      {"/v1/chat/completions", kChatLimit, R"({"messages":[{"content":")", R"("}]})", agent::kErrInvalidJsonBody},
      {"/mcp", kMcpLimit, R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")", R"("}}})",
       agent::kErrInvalidRpc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A document that ends exactly at the limit, followed by bytes that would spoil it.
    std::string body(c.head);
    // For the chat route the head has 25 bytes and the tail 4, so the filler is 4194304 - 25 - 4 =
    // 4194275 bytes and the closing brace is the last byte within the limit.
    body.append(c.limit - c.head.size() - c.tail.size(), 'x');
    body.append(c.tail);
    body.append("trailing bytes beyond the limit");
    const HttpResponse fits = call("POST", c.target, withKey(), body);
    // Success shows that bytes past the limit are dropped and do not cause a refusal; had they
    // been parsed, the trailing text would have made the JSON invalid.
    EXPECT_EQ(fits.status, 200);
    EXPECT_THAT(fits.body, testing::HasSubstr("xxxx\""));

    // A document that the limit cuts.
    body.resize(c.limit - c.tail.size());
    // The resize just above removed the old tail and the trailing bytes. With 64 more filler bytes
    // the new tail starts 60 bytes past the limit, so what the service keeps ends inside an open
    // string.
    body.append(64, 'x');
    body.append(c.tail);
    const HttpResponse cut = call("POST", c.target, withKey(), body);
    // The over-long body is reported as a broken document, with the route's own message and status
    // 400, not as too large.
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, errorBody(agent::kTypeInvalidRequest, c.invalidMessage));
  }
}

}  // namespace
