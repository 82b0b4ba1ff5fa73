/*
 * Compares the replies of the JSON and JSON-RPC writers byte for byte, so key order, escaping,
 * spacing and the closing newline all count.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// An id as the request decoder hands it on: checked JSON text, or nothing.
json::RawView id(std::string_view text) { return json::RawView::check(text).value_or(json::RawView()); }

TEST(ReplyWritersTest, BodiesAreExactBytes) {
  struct Case {
    std::string_view name;
    Reply reply;
    unsigned wantStatus;
    std::string_view wantBody;
  };
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61) and "b" (0x62). An empty id is
  // written as null. White space in an id is dropped between tokens but kept inside strings, so
  // the spread id becomes {"a":[1,"x y"]}. An RPC error still has status 200, with its code only
  // in the body.
  const Case cases[] = {
      {"json sorts keys", writeJSON(201, json::Object{{"b", 1}, {"B", 2}, {"a", "x"}}), 201,
       "{\"B\":2,\"a\":\"x\",\"b\":1}\n"},
      {"err escapes < >", writeErr(400, "invalid_request", "a<b>"), 400,
       "{\"error\":{\"message\":\"a\\u003cb\\u003e\",\"type\":\"invalid_request\"}}\n"},
      {"rpc empty id", writeRPC(id(""), json::Encoded{"{}"}), 200, "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"rpc spread id", writeRPC(id("{ \"a\" :\n [1, \"x y\"] }"), json::Encoded{"true"}), 200,
       "{\"id\":{\"a\":[1,\"x y\"]},\"jsonrpc\":\"2.0\",\"result\":true}\n"},
      {"rpc string id", writeRPCWith(id("\"abc\""), 4, [](std::string& body) { body.append("null"); }), 200,
       "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"result\":null}\n"},
      {"rpc err", writeRPCErr(id("7"), -32601, "method not found"), 200,
       "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n"},
      {"rpc err empty id", writeRPCErr(id(""), -32700, "parse error"), 200,
       "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.reply.status, c.wantStatus);
    EXPECT_EQ(c.reply.contentType, "application/json");
    // The content type has a field of its own and must not appear among the extra headers.
    EXPECT_TRUE(c.reply.headers.empty());
    EXPECT_EQ(c.reply.body, c.wantBody);
  }
}

}  // namespace
}  // namespace http
