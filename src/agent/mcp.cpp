#include "agent/mcp.h"

#include <utility>

#include "agent/agent_messages.h"
#include "agent/routes.h"
#include "core/try.h"
#include "json/reader.h"
#include "json/writer.h"

namespace agent {
namespace {

struct ToolCallParams {
  std::string Name;
  std::string Arguments;
};

// Decoding failures of the tool parameters are not errors for the caller: what could be read is
// used, the rest stays empty.
ToolCallParams readToolCallParams(std::string_view params) {
  ToolCallParams out;
  core::Result<json::Node> root = json::parse(params);
  if (!root) return out;
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(*root);
  if (!reader) return out;
  reader->text("name", out.Name);
  reader->raw("arguments", out.Arguments);
  return out;
}

std::string readEchoText(std::string_view arguments) {
  std::string text;
  core::Result<json::Node> root = json::parse(arguments);
  if (!root) return text;
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(*root);
  if (!reader) return text;
  reader->text("text", text);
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

http::Reply callTool(const RpcRequest& request) {
  const ToolCallParams params = readToolCallParams(request.Params);
  if (params.Name == kToolEcho) {
    return http::writeRPC(request.ID, json::Raw{toolResult(readEchoText(params.Arguments))});
  }
  if (params.Name == kToolHealth) return http::writeRPC(request.ID, json::Raw{toolResult(kToolHealthText)});
  return http::writeRPCErr(request.ID, kCodeMethodNotFound, kErrMethodNotFound);
}

boost::asio::awaitable<http::Reply> serveMCP(const http::Request& request) { co_return handleMCP(request.body); }

}  // namespace

core::Result<RpcRequest> decodeRpcRequest(std::string_view body) {
  ASSIGN_OR_RETURN(const json::Node root, json::parse(body));
  ASSIGN_OR_RETURN(json::ObjectReader reader, json::ObjectReader::of(root));
  RpcRequest request;
  reader.text("jsonrpc", request.JSONRPC);
  reader.raw("id", request.ID);
  reader.text("method", request.Method);
  reader.raw("params", request.Params);
  RETURN_IF_ERROR(reader.status());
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
  w.key("content").beginArray().beginObject().key("text").string(text).key("type").string("text").endObject().endArray();
  w.key("isError").boolean(false);
  w.endObject();
  return out;
}

http::Reply handleMCP(std::string_view body) {
  core::Result<RpcRequest> request = decodeRpcRequest(body);
  if (!request || request->Method.empty()) {
    return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidRpc);
  }
  const std::string_view method = request->Method;
  if (method == kMethodInitialize) return http::writeRPC(request->ID, json::Raw{initializeResult()});
  if (method == kMethodToolsList) return http::writeRPC(request->ID, json::Raw{toolsListResult()});
  if (method == kMethodToolsCall) return callTool(*request);
  return http::writeRPCErr(request->ID, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Handler mcpHandler() {
  return [](const http::Request& request) { return serveMCP(request); };
}

}  // namespace agent
