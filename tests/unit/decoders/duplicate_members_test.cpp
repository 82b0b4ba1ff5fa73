// Every decoder of outside JSON judges a member given twice by the same rule: an occurrence of a
// type that does not fit fails the decoding whichever occurrence it is, and the last occurrence
// gives the value. One table over the request, envelope, packet and payload decoders.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/chat.h"
#include "agent/mcp.h"
#include "contact/endpoints/send_request.h"
#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "core/base64.h"

namespace {

// Each decoder reads a body and tells the values that count, or "fail".
using Decoder = std::function<std::string(std::string_view)>;

// A null or missing member shows as an empty field, not as a failure: one message `{}` prints
// "messages=1 last=". The count tells a replaced array from an appended one: two messages followed
// by a second array of one must print 1, not 3.
std::string chat(std::string_view body) {
  const auto r = agent::decodeChatRequest(body);
  if (!r) return "fail";
  return fmt::format("model={} messages={} last={}", r->Model, r->MessageCount, r->LastMessage.Content);
}

// The JSON-RPC request as the route decodes it: the reply shows the id and the parameters that
// counted.
std::string rpc(std::string_view body) {
  static const agent::FixedResults fixed;
  const http::Reply reply = agent::handleMCP(body, fixed);
  // Status is the one sign of failure here. Whatever comes back with 200 is returned as text, so a
  // case sees the whole reply and compares the id and result together.
  if (reply.status != 200) return "fail";
  // The body ends with one character after the closing brace, which the expected strings leave
  // out.
  return reply.body.substr(0, reply.body.size() - 1);
}

// The tool parameters and arguments: their failures are ignored, so what shows is the text the
// echo tool answers (or that no tool was named).
std::string toolCall(std::string_view params) {
  static const agent::FixedResults fixed;
  // The parameters are spliced in as raw text, because building them through a JSON object could
  // merge the repeated members before the decoder sees them.
  const http::Reply reply =
      agent::handleMCP(fmt::format(R"({{"id":1,"method":"tools/call","params":{}}})", params), fixed);
  // The pattern includes the colon, so it finds the member named text and not the value in
  // `"type":"text"`.
  const std::size_t at = reply.body.find(R"("text":)");
  if (at == std::string::npos) return "no tool";
  // Skips the 7 characters of the pattern and takes what stands before the next comma, quotes
  // included: `"text":"a","type":"text"` gives `"a"`. An empty text thus shows as `""`, distinct
  // from "no tool". A comma inside the echoed text would cut it short, so the cases use none.
  return reply.body.substr(at + 7, reply.body.find(',', at) - at - 7);
}

std::string send(std::string_view body) {
  const auto r = contact::endpoints::decodeSendRequest(body);
  if (!r) return "fail";
  return fmt::format("text={} kind={}", r->Text, r->Kind);
}

// Opening decodes the packet inside `ct` as well, so a body needs a valid one; otherwise "fail"
// would say nothing about the envelope's own members.
std::string envelope(std::string_view text) {
  const auto r = contact::envelope::openEnvelope(text, contact::token::LazyKey(""));
  if (!r) return "fail";
  return fmt::format("v={} alg={}", r->envelope.V, r->envelope.Alg);
}

// A packet sealed as a "none" envelope and opened again.
std::string packet(std::string_view packetJson) {
  // Base64 carries the packet's text byte for byte, repeated members included, and has no quote or
  // backslash that would need escaping inside the JSON string.
  const auto r = contact::envelope::openEnvelope(
      fmt::format(R"({{"v":1,"alg":"none","ct":"{}"}})", core::base64Encode(packetJson)), contact::token::LazyKey(""));
  if (!r) return "fail";
  const auto& p = r->packet;
  // A missing payload would print "-/-", while one that is present with both fields empty prints
  // "/".
  return fmt::format("id={} at={} payload={}/{}", p.ID, p.At, p.Payload ? p.Payload->Kind : "-",
                     p.Payload ? p.Payload->Text : "-");
}

// A packet whose payload is the given object.
std::string payload(std::string_view payloadJson) {
  // The other members are fixed and valid, so the outcome depends on the payload alone. The kind
  // that gets printed is the payload's, not the packet's "task".
  return packet(fmt::format(R"({{"id":"p","source":"s","kind":"task","payload":{}}})", payloadJson));
}

// The body owns its text because some rows are concatenated with the encoded packet at run time; a
// view would dangle. The name and the expected text are views of literals.
struct DuplicateCase {
  std::string_view name;
  Decoder decode;
  std::string body;
  std::string_view want;
};

TEST(DuplicateMembersTest, EveryDecoderJudgesEachOccurrenceAndKeepsTheLast) {
  // One complete packet for all the envelope rows, leaving `v` and `alg` as the only things that
  // vary.
  const std::string kCt = core::base64Encode(R"({"id":"p","source":"s","kind":"k","payload":{}})");
  // Wrong-then-right rows catch a decoder that checks only the last occurrence, right-then-wrong
  // rows one that stops at the first. Names match without regard to case, so "MODEL" repeats
  // "model". Tool parameters differ: a name of the wrong type is passed over and the earlier
  // "echo" stands, yet a last `arguments` of 5 still replaces the object and leaves the text
  // empty. A repeated payload replaces the earlier one whole: kind a with text t, then only kind
  // b, gives "b/" and not "b/t".
  const DuplicateCase cases[] = {
      {"chat model, wrong then right", chat, R"({"model":5,"model":"x","messages":[{"content":"a"}]})", "fail"},
      {"chat model, right then wrong", chat, R"({"model":"x","messages":[{"content":"a"}],"model":5})", "fail"},
      {"chat model, last counts", chat, R"({"model":"x","MODEL":"y","messages":[{}]})", "model=y messages=1 last="},
      {"chat messages, wrong then right", chat, R"({"messages":5,"messages":[{"content":"a"}]})", "fail"},
      {"chat messages, right then wrong", chat, R"({"messages":[{"content":"a"}],"messages":"b"})", "fail"},
      {"chat messages, wrong element earlier", chat, R"({"messages":[7],"messages":[{"content":"a"}]})", "fail"},
      {"chat messages, last counts", chat, R"({"messages":[{"content":"a"},{}],"messages":[{"content":"b"}]})",
       "model= messages=1 last=b"},
      {"chat messages, null last empties", chat, R"({"messages":[{"content":"a"}],"messages":null})",
       "model= messages=0 last="},
      {"chat content, wrong then right", chat, R"({"messages":[{"content":1,"content":"a"}]})", "fail"},
      {"chat content, last counts", chat, R"({"messages":[{"content":"a","Content":"b"}]})",
       "model= messages=1 last=b"},
      {"rpc method, wrong then right", rpc, R"({"method":5,"method":"initialize"})", "fail"},
      {"rpc jsonrpc, wrong then right", rpc, R"({"jsonrpc":2,"jsonrpc":"2.0","method":"m"})", "fail"},
      {"rpc id and params, last counts", rpc,
       R"({"id":1,"id":[2],"method":"tools/call","params":5,"params":{"name":"echo","arguments":{"text":"a"}}})",
       R"({"id":[2],"jsonrpc":"2.0","result":{"content":[{"text":"a","type":"text"}],"isError":false}})"},
      {"tool name, wrong then right", toolCall, R"({"name":5,"name":"echo","arguments":{"text":"a"}})", R"("a")"},
      {"tool name, right then wrong", toolCall, R"({"name":"echo","name":5,"arguments":{"text":"a"}})", R"("a")"},
      {"tool arguments, last counts", toolCall, R"({"name":"echo","arguments":{"text":"a"},"arguments":{"text":"b"}})",
       R"("b")"},
      {"tool arguments, wrong last", toolCall, R"({"name":"echo","arguments":{"text":"a"},"arguments":5})", R"("")"},
      {"echo text, wrong then right", toolCall, R"({"name":"echo","arguments":{"text":5,"text":"a"}})", R"("a")"},
      {"send text, wrong then right", send, R"({"text":5,"text":"a","kind":"task"})", "fail"},
      {"send kind, last counts", send, R"({"text":"a","kind":"x","KIND":"task"})", "text=a kind=task"},
      {"envelope v, wrong then right", envelope, R"({"v":"1","v":1,"alg":"none","ct":")" + kCt + "\"}", "fail"},
      {"envelope alg, right then wrong", envelope, R"({"v":1,"alg":"none","ct":")" + kCt + R"(","alg":7})", "fail"},
      {"envelope v, last counts", envelope, R"({"v":2,"v":1,"alg":"none","ct":")" + kCt + "\"}", "v=1 alg=none"},
      {"packet id, wrong then right", packet, R"({"id":5,"id":"p","source":"s","kind":"k","payload":{}})", "fail"},
      {"packet payload, wrong then right", packet, R"({"id":"p","source":"s","kind":"k","payload":5,"payload":{}})",
       "fail"},
      {"packet payload, right then wrong", packet, R"({"id":"p","source":"s","kind":"k","payload":{},"payload":[]})",
       "fail"},
      {"packet payload, wrong inside an earlier one", packet,
       R"({"id":"p","source":"s","kind":"k","payload":{"text":1},"payload":{"text":"t"}})", "fail"},
      {"packet payload, last counts whole", packet,
       R"({"id":"p","source":"s","kind":"k","payload":{"kind":"a","text":"t"},"payload":{"kind":"b"}})",
       "id=p at=0 payload=b/"},
      {"packet payload, null last leaves none", packet,
       R"({"id":"p","source":"s","kind":"k","payload":{"kind":"a"},"payload":null})", "fail"},
      {"packet at, wrong then right", packet, R"({"id":"p","source":"s","kind":"k","payload":{},"at":"1","at":1})",
       "fail"},
      {"packet at, last counts", packet, R"({"id":"p","source":"s","kind":"k","payload":{},"at":1,"At":2})",
       "id=p at=2 payload=/"},
      {"payload text, wrong then right", payload, R"({"text":1,"text":"t"})", "fail"},
      {"payload kind, last counts", payload, R"({"kind":"a","text":"t","kind":"b"})", "id=p at=0 payload=b/t"},
  };
  for (const DuplicateCase& c : cases) {
    // Names the row in a failure, since many rows share a decoder and expect the same "fail".
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.body), c.want) << c.body;
  }
}

}  // namespace
