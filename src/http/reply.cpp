/*
 * Fills Reply values in memory for handlers and for the HTTP layer itself. The JSON forms meet in
 * jsonReply, which adds the final line feed and the content type, so its callers hand over one
 * bare value. Errors are written key by key into a reserved string, while results go through a
 * frame that is built once and shared.
 */
#include "http/reply.h"

#include <algorithm>
#include <string>

#include "http/messages.h"
#include "json/writer.h"

namespace http {

namespace {

using internal::kJsonRpcVersion;

}  // namespace

Reply textReply(unsigned status, std::string_view body) {
  Reply reply;
  reply.status = status;
  // The reply keeps only a view of this text, so it has to be static.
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
  // The fixed text takes 34 bytes and the line feed one, so 40 leaves five spare; characters that
  // need escaping can still make the body grow.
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

Reply writeRPC(json::RawView rawId, json::Encoded result) {
  return writeRPCWith(rawId, result.text.size(), [result](std::string& body) { body.append(result.text); });
}

namespace internal {

// The language runs the initialiser once even when several threads make the first call.
const json::Frame<RpcResultHole>& rpcResultFrame() {
  // Every result reply has it; written once, read only afterwards.
  static const json::Frame<RpcResultHole> frame([](json::Writer& w, json::Frame<RpcResultHole>::Holes& holes) {
    writeRpcResultFrame(w, holes, RpcResultHole::kId, [&] { holes.hole(w, RpcResultHole::kResult); });
  });
  return frame;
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
  // The HTTP status stays 200; the failure is told by the error member.
  return jsonReply(200, std::move(body));
}

}  // namespace http
