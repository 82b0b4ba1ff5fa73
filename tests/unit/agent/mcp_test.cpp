/*
 * Passes request bodies to handleMCP as text and compares the whole reply body, in the table tests
 * the status and content type too. Each table row pairs a body with a reply put together by the
 * small builders, and expectReplies runs a table under one expected status. An unknown method or
 * tool is a JSON-RPC error inside a 200 reply, while a body that is no request gets
 * kBadRequestStatus and a differently shaped error.
 */
#include "agent/mcp.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_messages.h"
#include "agent/routes.h"

namespace agent {
namespace {

// Replies are compared as text, not as parsed JSON, so member order counts: it is alphabetical at
// each level.
constexpr std::string_view kInitializeResult = R"({"capabilities":{"tools":{}},"protocolVersion":"2026-07-28",)"
                                               R"("serverInfo":{"name":"vorn-web-agent","version":"0.1.0"}})";
// The tools form a list, so their order counts too, and health comes before echo.
constexpr std::string_view kToolsListResult =
    R"({"tools":[{"description":"query service health","inputSchema":{"properties":{},"type":"object"},)"
    R"("name":"health"},{"description":"echo a message","inputSchema":{"properties":{"text":{"type":"string"}},)"
    R"("type":"object"},"name":"echo"}]})";

// Both arguments are JSON already and go in as they are. An id of 1 gives "id":1, while a text id
// has to bring its own quotes.
std::string resultBody(std::string_view id, std::string_view result) {
  return fmt::format("{{\"id\":{},\"jsonrpc\":\"2.0\",\"result\":{}}}\n", id, result);
}
// Takes the text with quotes and escapes in place, so that a case shows the exact escaping it
// expects. The outcome is meant as the result for resultBody.
std::string toolText(std::string_view encodedText) {
  return fmt::format("{{\"content\":[{{\"text\":{},\"type\":\"text\"}}],\"isError\":false}}", encodedText);
}
// The id is encoded JSON here too; a request without one is answered with null.
std::string notFoundBody(std::string_view id) {
  return fmt::format("{{\"error\":{{\"code\":{},\"message\":\"{}\"}},\"id\":{},\"jsonrpc\":\"2.0\"}}\n",
                     kCodeMethodNotFound, kErrMethodNotFound, id);
}
// This error object has neither id nor jsonrpc, and its type is a text where notFoundBody has a
// numeric code.
std::string invalidBody() {
  return fmt::format("{{\"error\":{{\"message\":\"{}\",\"type\":\"{}\"}}}}\n", kErrInvalidRpc, kTypeInvalidRequest);
}

http::Reply handleMCP(std::string_view body) {
  // Built on the first call and used for every later one.
  static const FixedResults fixed;
  return agent::handleMCP(body, fixed);
}

struct ReplyCase {
  std::string_view name;
  std::string_view body;
  // Owns its text because the builders return temporaries, which a view would outlive; the two
  // views above point at literals.
  std::string wantBody;
};

// Takes a pointer range, end being one past the last row, so that tables of different lengths can
// share it. The checks do not stop the loop, so one failing row does not hide those after it, and
// the trace names the row.
void expectReplies(const ReplyCase* begin, const ReplyCase* end, unsigned status) {
  for (const ReplyCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    const http::Reply reply = handleMCP(c->body);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.contentType, http::kJsonContentType);
    EXPECT_EQ(reply.body, c->wantBody);
  }
}

TEST(McpTest, AnswersEachMethod) {
  // Neither version is held against the request: jsonrpc 1.0, no jsonrpc at all and
  // protocolVersion 1999-01-01 get the same result. Calls do not depend on each other either, so
  // tools/list is answered before initialize. Member names match in any case, and health ignores
  // its arguments.
  const ReplyCase cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", resultBody("1", kInitializeResult)},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})", resultBody("null", kInitializeResult)},
      {"initialize asking another version",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{}}})",
       resultBody("2", kInitializeResult)},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":1,"method":"initialize"})", resultBody("1", kInitializeResult)},
      {"no jsonrpc", R"({"id":1,"method":"initialize"})", resultBody("1", kInitializeResult)},
      {"tools/list before initialize", R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})",
       resultBody(R"("l")", kToolsListResult)},
      {"echo", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
       resultBody("3", toolText(R"("hi")"))},
      {"health", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"health","arguments":{"x":1}}})",
       resultBody("4", toolText(R"("vorn-web-agent alive")"))},
      {"health without arguments", R"({"id":4,"method":"tools/call","params":{"name":"health"}})",
       resultBody("4", toolText(R"("vorn-web-agent alive")"))},
      {"member names in another case",
       R"({"ID":5,"Method":"tools/call","PARAMS":{"Name":"echo","Arguments":{"Text":"c"}}})",
       resultBody("5", toolText(R"("c")"))},
  };
  expectReplies(std::begin(cases), std::end(cases), 200);
}

TEST(McpTest, EchoesTheIdAsCompactJson) {
  const ReplyCase cases[] = {
      {"number", R"({"id":42,"method":"tools/list"})", resultBody("42", kToolsListResult)},
      {"negative fraction", R"({"id":-1.5e3,"method":"tools/list"})", resultBody("-1.5e3", kToolsListResult)},
      {"string", R"({"id":"abc-1","method":"tools/list"})", resultBody(R"("abc-1")", kToolsListResult)},
      {"null", R"({"id":null,"method":"tools/list"})", resultBody("null", kToolsListResult)},
      {"object over several lines",
       "{\"id\" : {\n  \"a\" : [ 1 ,\t2 ],\r\n  \"b\" : \"x y\"\n},\n\"method\":\"tools/list\"}",
       resultBody(R"({"a":[1,2],"b":"x y"})", kToolsListResult)},
      {"string with html characters", R"({"id":"<a>&","method":"tools/list"})",
       resultBody(R"("\u003ca\u003e\u0026")", kToolsListResult)},
      {"string with escapes kept as sent", R"({"id":"q\"\u0041\n","method":"tools/list"})",
       resultBody(R"("q\"\u0041\n")", kToolsListResult)},
      {"line separators", "{\"id\":\"\xe2\x80\xa8\xe2\x80\xa9\",\"method\":\"tools/list\"}",
       resultBody(R"("\u2028\u2029")", kToolsListResult)},
      {"last duplicate wins", R"({"id":1,"id":[2],"method":"tools/list"})", resultBody("[2]", kToolsListResult)},
      {"on an error reply too", "{\"id\": [ \"x\" , true ], \"method\":\"nope\"}", notFoundBody(R"(["x",true])")},
  };
  // The 200 covers the last row as well, although its reply carries an error.
  expectReplies(std::begin(cases), std::end(cases), 200);
}

TEST(McpTest, EchoToolText) {
  const ReplyCase cases[] = {
      {"no arguments", R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
       resultBody("1", toolText(R"("")"))},
      {"arguments null", R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       resultBody("1", toolText(R"("")"))},
      {"arguments a text", R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":"hi"}})",
       resultBody("1", toolText(R"("")"))},
      {"numeric text", R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":7}}})",
       resultBody("1", toolText(R"("")"))},
      {"html characters", R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"<b>&</b>"}}})",
       resultBody("1", toolText(R"("\u003cb\u003e\u0026\u003c/b\u003e")"))},
      {"spaces and escapes inside the text",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"  a  b \t\"q\" \u00e9 "}}})",
       resultBody("1", toolText("\"  a  b \\t\\\"q\\\" \xc3\xa9 \""))},
      {"other members ignored",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"t","_meta":{"k":[1]}},"x":0}})",
       resultBody("1", toolText(R"("t")"))},
      {"params with a misfit member still used",
       R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"p","other":1},"arguments2":5}})",
       resultBody("1", toolText(R"("p")"))},
  };
  expectReplies(std::begin(cases), std::end(cases), 200);
}

TEST(McpTest, UnknownMethodsAndToolsAreNotFound) {
  // Method and tool names must match exactly, with no folding of case and no trimming, although
  // member names are matched more loosely. A tools/call that yields no tool name gets the same
  // reply as one with an unknown tool. A notification is answered too, with a null id.
  const ReplyCase cases[] = {
      {"method in another case", R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})", notFoundBody("1")},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", notFoundBody("null")},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", notFoundBody(R"("p")")},
      {"method with a trailing space", R"({"id":1,"method":"tools/list "})", notFoundBody("1")},
      {"tools/call without params", R"({"id":1,"method":"tools/call"})", notFoundBody("1")},
      {"tools/call with params null", R"({"id":1,"method":"tools/call","params":null})", notFoundBody("1")},
      {"tools/call with params a list", R"({"id":1,"method":"tools/call","params":["echo"]})", notFoundBody("1")},
      {"tool name in another case",
       R"({"id":1,"method":"tools/call","params":{"name":"Echo","arguments":{"text":"x"}}})", notFoundBody("1")},
      {"unknown tool", R"({"id":1,"method":"tools/call","params":{"name":"shell"}})", notFoundBody("1")},
      {"numeric tool name", R"({"id":1,"method":"tools/call","params":{"name":1}})", notFoundBody("1")},
  };
  expectReplies(std::begin(cases), std::end(cases), 200);
}

TEST(McpTest, RejectsBodiesThatAreNoRequest) {
  // A method that is missing, null, empty or a number makes the body no request, whereas an
  // unknown name is merely not found. One member of the wrong type is enough: jsonrpc as the
  // number 2 is refused, while the text "1.0" is accepted. A batch is refused even with a single
  // valid request in it.
  const ReplyCase cases[] = {
      {"empty body", "", invalidBody()},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", invalidBody()},
      {"string", R"("initialize")", invalidBody()},
      {"number", "1", invalidBody()},
      {"top-level null", "null", invalidBody()},
      {"no method", R"({"jsonrpc":"2.0","id":1})", invalidBody()},
      {"method empty", R"({"id":1,"method":""})", invalidBody()},
      {"method null", R"({"id":1,"method":null})", invalidBody()},
      {"numeric method", R"({"id":1,"method":7})", invalidBody()},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"initialize"})", invalidBody()},
      {"text after the value", R"({"id":1,"method":"initialize"}x)", invalidBody()},
      {"two values", R"({"id":1,"method":"initialize"}{"id":2,"method":"initialize"})", invalidBody()},
      {"document cut short", R"({"id":1,"method":"initialize")", invalidBody()},
  };
  expectReplies(std::begin(cases), std::end(cases), kBadRequestStatus);
}

TEST(McpTest, BodyCutAtTheLimitIsRejected) {
  // What the HTTP layer hands on when a larger document is cut at the route's limit.
  const std::string_view head = R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")";
  std::string body(head);
  // Fills up to exactly the limit and leaves the string and three objects open, so the document
  // cannot be parsed.
  body.append(kMcpBodyLimit - body.size(), 'x');
  EXPECT_EQ(handleMCP(body).body, invalidBody());

  // The largest document that fits is served.
  const std::string_view tail = R"("}}})";
  // Makes room for the 4 characters of the tail, which close the string and the three objects. The
  // body is again exactly as long as the limit.
  body.resize(kMcpBodyLimit - tail.size());
  body.append(tail);
  // As many x as are left between head and tail, so a single byte lost or added at the limit shows
  // in the echo.
  const std::string text(kMcpBodyLimit - head.size() - tail.size(), 'x');
  EXPECT_EQ(handleMCP(body).body, resultBody("1", toolText('"' + text + '"')));
}

}  // namespace
}  // namespace agent
