#include "agent/mcp.h"

#include <string>
#include <utility>

#include "agent/agent_messages.h"
#include "agent/routes.h"
#include "core/try.h"
#include "json/object_reader.h"
#include "json/writer.h"

namespace agent {
namespace {

// The members a request is dispatched on. ID and Params view the body: an id or params of any
// size is never copied before the reply is written.
struct RpcHead {
  std::string JSONRPC;
  std::string_view ID;
  std::string Method;
  std::string_view Params;
};

core::Result<RpcHead> readRpcHead(std::string_view body) {
  RpcHead head;
  json::ObjectReader reader;
  reader.text("jsonrpc", head.JSONRPC);
  reader.raw("id", head.ID);
  reader.text("method", head.Method);
  reader.raw("params", head.Params);  // any JSON value fits a raw field
  RETURN_IF_ERROR(json::decode(body, reader));
  return head;
}

// The tool parameters and the echo arguments are decoded from their raw text, which the request's
// decoding has already checked. A failure there is not an error for the caller: what fits is
// used and the rest stays empty.
struct ToolCall {
  std::string Name;
  std::string_view Arguments;
};

ToolCall readToolCall(std::string_view params) {
  ToolCall call;
  json::ObjectReader reader;
  reader.text("name", call.Name);
  reader.raw("arguments", call.Arguments);
  (void)json::decode(params, reader);
  return call;
}

std::string echoText(std::string_view arguments) {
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

http::Reply callTool(std::string_view id, std::string_view params) {
  const ToolCall call = readToolCall(params);
  if (call.Name == kToolEcho) {
    // The decoded text is gone before the reply is put together, so that a large text is held
    // twice at most (the result, the reply) and not three times.
    std::string result = toolResult(echoText(call.Arguments));
    return http::writeRPC(id, json::Encoded{result});
  }
  if (call.Name == kToolHealth) return http::writeRPC(id, json::Encoded{toolResult(kToolHealthText)});
  return http::writeRPCErr(id, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Reply invalidRpc() { return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidRpc); }

}  // namespace

core::Result<RpcRequest> decodeRpcRequest(std::string_view body) {
  ASSIGN_OR_RETURN(RpcHead head, readRpcHead(body));
  return RpcRequest{std::move(head.JSONRPC), std::string(head.ID), std::move(head.Method), std::string(head.Params)};
}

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

std::string toolResult(std::string_view text) {
  std::string out;
  out.reserve(48 + text.size());
  json::Writer w(out);
  w.beginObject();
  w.key("content").beginArray().beginObject().key("text").string(text).key("type").string("text").endObject().endArray();
  w.key("isError").boolean(false);
  w.endObject();
  return out;
}

http::Reply handleMCP(std::string_view body) {
  const core::Result<RpcHead> request = readRpcHead(body);
  if (!request || request->Method.empty()) return invalidRpc();
  const std::string_view method = request->Method;
  if (method == kMethodInitialize) return http::writeRPC(request->ID, json::Encoded{initializeResult()});
  if (method == kMethodToolsList) return http::writeRPC(request->ID, json::Encoded{toolsListResult()});
  if (method == kMethodToolsCall) return callTool(request->ID, request->Params);
  return http::writeRPCErr(request->ID, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Handler mcpHandler() {
  return [](const http::Request& request) { return handleMCP(request.body); };
}

}  // namespace agent
