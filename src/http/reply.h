// One HTTP reply, the plain-text reply of the HTTP layer's own answers, and the JSON reply
// writers every handler shares. Every JSON reply carries
// "Content-Type: application/json" and ends with one line feed after the value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply_file.h"
#include "json/frame.h"
#include "json/value.h"
#include "json/writer.h"

namespace http {

inline constexpr std::string_view kJsonContentType = "application/json";

struct Reply {
  unsigned status = 200;
  std::string_view contentType;                              // a static text (kJsonContentType, ...); empty: no header
  std::vector<std::pair<std::string, std::string>> headers;  // further headers (Allow, Location, ...)
  std::string body;
  // A reply may go on with a file, sent from the disk as it is read, and then `tail`. The bytes
  // on the wire are body, the file's `size()` bytes and tail; Content-Length is their sum.
  std::shared_ptr<const ReplyFile> file;
  std::string tail;

  std::uint64_t contentLength() const { return body.size() + (file ? file->size() : 0) + tail.size(); }
};

// A reply with `status` and `body` as "text/plain; charset=utf-8".
Reply textReply(unsigned status, std::string_view body);

// A JSON reply with `status` and the encoding of `payload` plus a line feed.
Reply writeJSON(unsigned status, const json::Value& payload);
// A JSON reply whose body the caller encoded already (without the final line feed; it is added).
Reply jsonReply(unsigned status, std::string encoded);
// {"error":{"message":msg,"type":etype}}
Reply writeErr(unsigned status, std::string_view etype, std::string_view msg);
// {"id":<raw id or null>,"jsonrpc":"2.0","result":<result>}, status 200, with a result that this
// service encoded already.
Reply writeRPC(json::RawView rawId, json::Encoded result);
// The same with the result appended by `writeResult(std::string& body)` straight to the reply's
// body, which reserves `resultBytes` for it up front: no result is built apart and then copied.
// writeResult appends exactly one encoded JSON value.
template <class WriteResult>
Reply writeRPCWith(json::RawView rawId, std::size_t resultBytes, WriteResult&& writeResult);
// {"error":{"code":code,"message":msg},"id":<raw id or null>,"jsonrpc":"2.0"}, status 200
Reply writeRPCErr(json::RawView rawId, std::int64_t code, std::string_view msg);

// Writes the JSON-RPC result reply into a frame: {"id":<hole `id`>,"jsonrpc":"2.0","result":...}
// with the result written by writeResult(), which may leave holes of its own. A route whose result
// is mostly fixed makes the whole reply one frame.
template <class Name, class WriteResult>
void writeRpcResultFrame(json::Writer& w, typename json::Frame<Name>::Holes& holes, Name id, WriteResult&& writeResult);

namespace internal {
enum class RpcResultHole { kId, kResult };
// The JSON-RPC result reply, written once for the process.
const json::Frame<RpcResultHole>& rpcResultFrame();
// The version text of every JSON-RPC reply.
inline constexpr std::string_view kJsonRpcVersion = "2.0";
}  // namespace internal

template <class Name, class WriteResult>
void writeRpcResultFrame(json::Writer& w, typename json::Frame<Name>::Holes& holes, Name id,
                         WriteResult&& writeResult) {
  w.beginObject().key("id");
  holes.hole(w, id);
  w.key("jsonrpc").string(internal::kJsonRpcVersion).key("result");
  writeResult();
  w.endObject();
}

template <class WriteResult>
Reply writeRPCWith(json::RawView rawId, std::size_t resultBytes, WriteResult&& writeResult) {
  const json::Frame<internal::RpcResultHole>& frame = internal::rpcResultFrame();
  std::string body;
  // The id's text grows only when it holds characters to escape; "null" stands for an absent one.
  // The line feed that jsonReply adds is counted too: a large reply must not grow (and be copied)
  // for its last byte.
  body.reserve(frame.fixedBytes() + std::max<std::size_t>(rawId.text().size(), 4) + resultBytes + 1);
  frame.appendTo(body, [&](internal::RpcResultHole hole, json::Writer& w) {
    if (hole == internal::RpcResultHole::kId) {
      w.raw(rawId);
    } else {
      writeResult(body);
    }
  });
  return jsonReply(200, std::move(body));
}

}  // namespace http
