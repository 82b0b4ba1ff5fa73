#include "agent/mcp.h"

#include <cstddef>
#include <memory>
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

// {"content":[{"text":,"type":"text"}],"isError":false} and the quotes of the text.
constexpr std::size_t kToolResultFrameBytes = 56;

http::Reply toolReply(json::RawView id, std::string_view text) {
  // Written straight into the reply: a large echo text is held twice (decoded, and in the
  // reply), never a third time as a result apart.
  return http::writeRPCWith(id, kToolResultFrameBytes + text.size(),
                            [text](json::Writer& w) { writeToolResult(w, text); });
}

http::Reply callTool(json::RawView id, json::RawView params) {
  const ToolCall call = decodeToolCall(params);
  if (call.Name == kToolEcho) return toolReply(id, decodeEchoText(call.Arguments));
  if (call.Name == kToolHealth) return toolReply(id, kToolHealthText);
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

void writeToolResult(json::Writer& w, std::string_view text) {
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
}

http::Reply handleMCP(std::string_view body, const FixedResults& fixed) {
  const core::Result<RpcRequest> request = decodeRpcRequest(body);
  if (!request || request->Method.empty()) return invalidRpc();
  const std::string_view method = request->Method;
  if (method == kMethodInitialize) return http::writeRPC(request->ID, json::Encoded{fixed.initialize});
  if (method == kMethodToolsList) return http::writeRPC(request->ID, json::Encoded{fixed.toolsList});
  if (method == kMethodToolsCall) return callTool(request->ID, request->Params);
  return http::writeRPCErr(request->ID, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Handler mcpHandler() {
  // The fixed results live as long as the handler, which the route table keeps for the process.
  return [fixed = std::make_shared<const FixedResults>()](const http::Request& request) {
    return handleMCP(request.body, *fixed);
  };
}

}  // namespace agent
