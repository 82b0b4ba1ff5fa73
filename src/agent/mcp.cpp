#include "agent/mcp.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_messages.h"
#include "agent/routes.h"
#include "core/try.h"
#include "json/object_reader.h"
#include "json/raw.h"
#include "json/writer.h"

namespace agent {
namespace {

// The members of one JSON-RPC request that it is dispatched on. ID and Params view their raw JSON
// text in the body (empty when the member is absent): an id or params of any size is never
// copied before the reply is written.
struct RpcRequest {
  std::string JSONRPC;
  json::RawView ID;
  std::string Method;
  json::RawView Params;
};

// The tool parameters, read in the same pass as the request that holds them: members may come in
// any order, so "params" is read this way whatever the method. A failure inside them is not an
// error for the caller: what fits is used and the rest stays empty. Each occurrence of "params"
// starts afresh, so the last one wins whole.
struct ToolCall {
  std::string Name;
  json::RawView Arguments;
};

// Decodes a request body: exactly one JSON value, an object or null, whose "jsonrpc" and
// "method" are texts (or null) in every occurrence. "id" and "params" may be any JSON value.
// The result views `body`, which must outlive it.
core::Result<RpcRequest> decodeRequest(std::string_view body, ToolCall& call) {
  RpcRequest request;
  auto params = [&request, &call](json::Cursor& cursor) -> core::Status {
    const std::size_t start = cursor.offset();
    call = {};
    json::ObjectReader reader;
    reader.text("name", call.Name);
    reader.raw("arguments", call.Arguments);
    // Only malformed text counts, and the cursor reports that itself.
    if (reader.readFrom(cursor)) request.Params = cursor.rawSince(start);
    return core::ok();
  };
  json::ObjectReader reader;
  reader.text("jsonrpc", request.JSONRPC);
  reader.raw("id", request.ID);
  reader.text("method", request.Method);
  reader.value("params", params);  // any JSON value fits
  RETURN_IF_ERROR(json::decode(body, reader));
  return request;
}

// The echo arguments are decoded from their raw text, which the request's decoding has checked
// already; what does not fit is ignored.
std::string decodeEchoText(std::string_view arguments) {
  std::string text;
  json::ObjectReader reader;
  reader.text("text", text);
  (void)json::decode(arguments, reader);
  return text;
}

void writeSchema(json::Writer& w, bool withText) {
  w.beginObject().key("properties").beginObject();
  if (withText) w.key("text").beginObject().key("type").string("string").endObject();
  w.endObject().key("type").string("object").endObject();
}

void writeTool(json::Writer& w, std::string_view name, std::string_view description, bool withText) {
  w.beginObject().key("description").string(description).key("inputSchema");
  writeSchema(w, withText);
  w.key("name").string(name).endObject();
}

http::Reply toolReply(json::RawView id, std::string_view text, const FixedResults& fixed) {
  // Written straight into the reply: a large echo text is held twice (decoded, and in the
  // reply), never a third time as a result apart. The id's text grows only when it holds
  // characters to escape, and "null" stands for an absent one; the quotes of the text and the
  // line feed of jsonReply are counted too.
  std::string body;
  body.reserve(fixed.toolReply.fixedBytes() + std::max<std::size_t>(id.text().size(), 4) + text.size() + 2 + 1);
  fixed.toolReply.appendTo(body, [id, text](ToolReplyHole hole, json::Writer& w) {
    if (hole == ToolReplyHole::kId) {
      w.raw(id);
    } else {
      w.string(text);
    }
  });
  return http::jsonReply(200, std::move(body));
}

http::Reply callTool(json::RawView id, const ToolCall& call, const FixedResults& fixed) {
  if (call.Name == kToolEcho) return toolReply(id, decodeEchoText(call.Arguments), fixed);
  if (call.Name == kToolHealth) return toolReply(id, kToolHealthText, fixed);
  return http::writeRPCErr(id, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Reply invalidRpc() { return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidRpc); }

}  // namespace

std::string initializeResult() {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("capabilities").beginObject().key("tools").beginObject().endObject().endObject();
  w.key("protocolVersion").string(kProtocolVersion);
  w.key("serverInfo").beginObject().key("name").string(kServerName).key("version").string(kServerVersion).endObject();
  w.endObject();
  return out;
}

std::string toolsListResult() {
  std::string out;
  json::Writer w(out);
  w.beginObject().key("tools").beginArray();
  writeTool(w, kToolHealth, kToolHealthDescription, false);
  writeTool(w, kToolEcho, kToolEchoDescription, true);
  w.endArray().endObject();
  return out;
}

namespace {

void writeToolReply(json::Writer& w, json::Frame<ToolReplyHole>::Holes& holes) {
  http::writeRpcResultFrame(w, holes, ToolReplyHole::kId, [&] {
    w.beginObject().key("content").beginArray().beginObject().key("text");
    holes.hole(w, ToolReplyHole::kText);
    w.key("type").string("text").endObject().endArray();
    w.key("isError").boolean(false);
    w.endObject();
  });
}

}  // namespace

FixedResults::FixedResults()
    : initialize(initializeResult()), toolsList(toolsListResult()), toolReply(writeToolReply) {}

http::Reply handleMCP(std::string_view body, const FixedResults& fixed) {
  ToolCall call;
  const core::Result<RpcRequest> request = decodeRequest(body, call);
  if (!request || request->Method.empty()) return invalidRpc();
  const std::string_view method = request->Method;
  if (method == kMethodInitialize) return http::writeRPC(request->ID, json::Encoded{fixed.initialize});
  if (method == kMethodToolsList) return http::writeRPC(request->ID, json::Encoded{fixed.toolsList});
  if (method == kMethodToolsCall) return callTool(request->ID, call, fixed);
  return http::writeRPCErr(request->ID, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Handler mcpHandler() {
  // The fixed results live as long as the handler, which the route table keeps for the process.
  return [fixed = std::make_shared<const FixedResults>()](const http::Request& request) {
    return handleMCP(request.body, *fixed);
  };
}

}  // namespace agent
