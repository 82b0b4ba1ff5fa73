#include "http/reply.h"

#include "http/messages.h"
#include "json/writer.h"

namespace http {

namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";

}  // namespace

Reply textReply(unsigned status, std::string_view body) {
  Reply reply;
  reply.status = status;
  reply.contentType = kTextContentType;
  reply.body = body;
  return reply;
}

Reply jsonReply(unsigned status, std::string encoded) {
  encoded.push_back('\n');
  Reply reply;
  reply.status = status;
  reply.contentType = kJsonContentType;
  reply.body = std::move(encoded);
  return reply;
}

Reply writeJSON(unsigned status, const json::Value& payload) {
  std::string body;
  json::encodeTo(body, payload);
  return jsonReply(status, std::move(body));
}

Reply writeErr(unsigned status, std::string_view etype, std::string_view msg) {
  std::string body;
  body.reserve(40 + etype.size() + msg.size());
  json::Writer(body)
      .beginObject()
      .key("error")
      .beginObject()
      .key("message")
      .string(msg)
      .key("type")
      .string(etype)
      .endObject()
      .endObject();
  return jsonReply(status, std::move(body));
}

Reply writeRPC(json::RawView rawId, const json::Value& result) {
  return writeRPC(rawId, json::Encoded{json::encode(result)});
}

Reply writeRPC(json::RawView rawId, json::Encoded result) {
  return writeRPCWith(rawId, result.text.size(), [result](json::Writer& w) { w.value(result); });
}

namespace internal {

std::size_t rpcFrameBytes(json::RawView rawId) {
  // {"id":,"jsonrpc":"2.0","result":} is 33 bytes, "null" 4 more for an absent id, and jsonReply
  // adds a line feed: a large reply must not grow (and be copied) for its last byte.
  return 40 + rawId.text().size();
}

void beginRpcResult(json::Writer& w, json::RawView rawId) {
  w.beginObject().key("id").raw(rawId).key("jsonrpc").string(kJsonRpcVersion).key("result");
}

}  // namespace internal

Reply writeRPCErr(json::RawView rawId, std::int64_t code, std::string_view msg) {
  std::string body;
  json::Writer(body)
      .beginObject()
      .key("error")
      .beginObject()
      .key("code")
      .integer(code)
      .key("message")
      .string(msg)
      .endObject()
      .key("id")
      .raw(rawId)
      .key("jsonrpc")
      .string(kJsonRpcVersion)
      .endObject();
  return jsonReply(200, std::move(body));
}

}  // namespace http
