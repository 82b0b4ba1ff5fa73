// POST /mcp: a stateless JSON-RPC 2.0 tool server over plain request and response. Methods
// "initialize", "tools/list" and "tools/call"; tools "health" and "echo". The request id is kept
// as the raw JSON text it came as and echoed in the reply (null when absent).
#pragma once

#include <string>
#include <string_view>

#include "http/reply.h"
#include "json/frame.h"

namespace agent {

// The result objects of "initialize" and "tools/list", encoded without a line feed.
std::string initializeResult();
std::string toolsListResult();

// The values of a tool reply that change from one call to the next.
enum class ToolReplyHole { kId, kText };

// What never changes in the results, encoded once for the life of a handler: the results of
// "initialize" and "tools/list", and the whole tool reply around its id and its text.
struct FixedResults {
  FixedResults();

  std::string initialize;
  std::string toolsList;
  // {"id":<id>,"jsonrpc":"2.0","result":{"content":[{"text":<text>,"type":"text"}],"isError":false}}
  json::Frame<ToolReplyHole> toolReply;
};

// The whole endpoint behind the key check: 400 "invalid JSON-RPC" for a body that is no request
// or has no method; otherwise a JSON-RPC reply with status 200, a result or -32601.
http::Reply handleMCP(std::string_view body, const FixedResults& fixed);

}  // namespace agent
