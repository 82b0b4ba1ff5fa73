#include "http/reply.h"

#include <algorithm>
#include <string>

#include "core/text.h"
#include "http/messages.h"
#include "json/writer.h"

namespace http {

namespace {

constexpr std::string_view kJsonRpcVersion = "2.0";

// The JSON-RPC result reply around the id and the result, members in name order, as the writer
// would put them: copied rather than written token by token, since every result reply has them.
constexpr std::string_view kRpcHead = R"({"id":)";
constexpr std::string_view kRpcBeforeVersion = R"(,"jsonrpc":")";
constexpr std::string_view kRpcAfterVersion = R"(","result":)";
constexpr std::string_view kRpcAfterId = core::JoinedText<kRpcBeforeVersion, kJsonRpcVersion, kRpcAfterVersion>::value;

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
  return writeRPCWith(rawId, result.text.size(), [result](std::string& body) { body.append(result.text); });
}

namespace internal {

void beginRpcResult(std::string& body, json::RawView rawId, std::size_t resultBytes) {
  // The id's text grows only when it holds characters to escape; "null" stands for an absent one.
  // The line feed that jsonReply adds is counted too: a large reply must not grow (and be copied)
  // for its last byte.
  body.reserve(kRpcHead.size() + std::max<std::size_t>(rawId.text().size(), 4) + kRpcAfterId.size() + resultBytes + 2);
  body.append(kRpcHead);
  json::appendCompactRaw(body, rawId);
  body.append(kRpcAfterId);
}

}  // namespace internal

Reply writeRPCErr(json::RawView rawId, std::int64_t code, std::string_view msg) {
  std::string body;
  // 54 fixed bytes, the code (at most 20), and the line feed of jsonReply: one allocation.
  body.reserve(80 + msg.size() + std::max<std::size_t>(rawId.text().size(), 4));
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
