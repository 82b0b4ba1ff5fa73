#include "agent/mcp.h"

#include <utility>

#include "agent/agent_messages.h"
#include "agent/routes.h"
#include "core/try.h"
#include "json/reader.h"
#include "json/writer.h"

namespace agent {
namespace {

// Failures while reading the tool parameters and the echo arguments are not errors for the
// caller: what fits is used and the rest stays empty. Both are read from the already parsed
// request, which is the same tree that decoding their raw text again would give.
const json::Node* objectMember(const json::Node* node, std::string_view name) {
  if (node == nullptr) return nullptr;
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(*node);
  return reader ? reader->member(name) : nullptr;
}

std::string textMember(const json::Node* node, std::string_view name) {
  std::string text;
  if (node == nullptr) return text;
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(*node);
  if (reader) reader->text(name, text);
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

http::Reply callTool(std::string_view id, const json::Node* params) {
  const std::string name = textMember(params, "name");
  if (name == kToolEcho) {
    return http::writeRPC(id, json::Encoded{toolResult(textMember(objectMember(params, "arguments"), "text"))});
  }
  if (name == kToolHealth) return http::writeRPC(id, json::Encoded{toolResult(kToolHealthText)});
  return http::writeRPCErr(id, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Reply invalidRpc() { return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidRpc); }

// The members a request is dispatched on. "params" is left out: the endpoint reads what a method
// needs from the parsed tree and has no use for a copy of its text.
core::Result<RpcRequest> readRpcHead(json::ObjectReader& reader) {
  RpcRequest request;
  reader.text("jsonrpc", request.JSONRPC);
  reader.raw("id", request.ID);
  reader.text("method", request.Method);
  RETURN_IF_ERROR(reader.status());
  return request;
}

}  // namespace

core::Result<RpcRequest> decodeRpcRequest(std::string_view body) {
  ASSIGN_OR_RETURN(const json::Node root, json::parse(body));
  ASSIGN_OR_RETURN(json::ObjectReader reader, json::ObjectReader::of(root));
  ASSIGN_OR_RETURN(RpcRequest request, readRpcHead(reader));
  reader.raw("params", request.Params);  // any JSON value fits a raw field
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
  const core::Result<json::Node> root = json::parse(body);
  if (!root) return invalidRpc();
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(*root);
  if (!reader) return invalidRpc();
  const core::Result<RpcRequest> request = readRpcHead(*reader);
  if (!request || request->Method.empty()) return invalidRpc();
  const std::string_view method = request->Method;
  if (method == kMethodInitialize) return http::writeRPC(request->ID, json::Encoded{initializeResult()});
  if (method == kMethodToolsList) return http::writeRPC(request->ID, json::Encoded{toolsListResult()});
  if (method == kMethodToolsCall) return callTool(request->ID, reader->member("params"));
  return http::writeRPCErr(request->ID, kCodeMethodNotFound, kErrMethodNotFound);
}

http::Handler mcpHandler() {
  return [](const http::Request& request) { return handleMCP(request.body); };
}

}  // namespace agent
