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

// The tool parameters and the echo arguments are decoded from their raw text, which the request's
// decoding has already checked. A failure there is not an error for the caller: what fits is
// used and the rest stays empty.
struct ToolCall {
  std::string Name;
  json::RawView Arguments;
};

ToolCall decodeToolCall(std::string_view params) {
  ToolCall call;
  json::ObjectReader reader;
  reader.text("name", call.Name);
  reader.raw("arguments", call.Arguments);
  (void)json::decode(params, reader);
  return call;
}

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

http::Reply callTool(json::RawView id, json::RawView params) {
  const ToolCall call = decodeToolCall(params);
  if (call.Name == kToolEcho) {
    // The decoded text is gone before the reply is put together, so that a large text is held
    // twice at most (the result, the reply) and not three times.
    std::string result = toolResult(decodeEchoText(call.Arguments));
    return http::writeRPC(id, json::Encoded{result});
  }
  if (call.Name == kToolHealth) return http::writeRPC(id, json::Encoded{toolResult(kToolHealthText)});
  return http::writeRPCErr(id, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Reply invalidRpc() { return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidRpc); }

}  // namespace

core::Result<RpcRequest> decodeRpcRequest(std::string_view body) {
  RpcRequest request;
  json::ObjectReader reader;
  reader.text("jsonrpc", request.JSONRPC);
  reader.raw("id", request.ID);
  reader.text("method", request.Method);
  reader.raw("params", request.Params);  // any JSON value fits a raw field
  RETURN_IF_ERROR(json::decode(body, reader));
  return request;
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
  w.key("content")
      .beginArray()
      .beginObject()
      .key("text")
      .string(text)
      .key("type")
      .string("text")
      .endObject()
      .endArray();
  w.key("isError").boolean(false);
  w.endObject();
  return out;
}

http::Reply handleMCP(std::string_view body) {
  const core::Result<RpcRequest> request = decodeRpcRequest(body);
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
