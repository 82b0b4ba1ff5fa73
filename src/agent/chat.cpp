#include "agent/chat.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "agent/agent_messages.h"
#include "agent/completion_ids.h"
#include "agent/routes.h"
#include "core/clock.h"
#include "core/try.h"
#include "json/object_reader.h"
#include "json/writer.h"

namespace agent {
namespace {

// Reads one occurrence of "messages": null empties the list; a list is counted, each element is
// checked as a message (an object or null) and the last one is kept.
core::Status decodeMessages(json::Cursor& cursor, ChatRequest& request) {
  const json::Kind kind = cursor.peek();
  if (kind != json::Kind::kArray) {
    if (!cursor.skipValue()) return core::ok();  // the cursor tells the fault
    if (kind != json::Kind::kNull) return core::fail("messages: not a list");
    request.MessageCount = 0;
    request.LastMessage = {};
    return core::ok();
  }
  std::size_t count = 0;
  ChatMessage message;  // reused, so that its buffers serve every element
  std::optional<core::Error> failure;
  const bool read = cursor.readArray([&] {
    message.Role.clear();
    message.Content.clear();
    json::ObjectReader reader;
    reader.text("role", message.Role);
    reader.text("content", message.Content);
    if (!reader.readFrom(cursor)) return false;
    if (core::Status s = reader.status(); !s && !failure)
      failure = core::Error::wrap(fmt::format("messages[{}]: ", count), std::move(s).error());
    ++count;
    return true;
  });
  if (!read) return core::ok();
  request.MessageCount = count;
  request.LastMessage = std::move(message);
  if (failure) return std::unexpected(std::move(*failure));
  return core::ok();
}

}  // namespace

core::Result<ChatRequest> decodeChatRequest(std::string_view body) {
  ChatRequest request;
  auto messages = [&request](json::Cursor& cursor) { return decodeMessages(cursor, request); };
  json::ObjectReader reader;
  reader.text("model", request.Model);
  reader.value("messages", messages);
  RETURN_IF_ERROR(json::decode(body, reader));
  return request;
}

namespace {

void writeCompletion(json::Writer& w, json::Frame<CompletionHole>::Holes& holes) {
  w.beginObject();
  w.key("choices").beginArray().beginObject();
  w.key("finish_reason").string(kFinishReasonStop);
  w.key("index").integer(0);
  w.key("message").beginObject().key("content");
  holes.hole(w, CompletionHole::kContent);
  w.key("role").string(kRoleAssistant).endObject();
  w.endObject().endArray();
  w.key("created");
  holes.hole(w, CompletionHole::kCreated);
  w.key("id");
  holes.hole(w, CompletionHole::kId);
  w.key("model");
  holes.hole(w, CompletionHole::kModel);
  w.key("object").string(kCompletionObject);
  w.key("usage").beginObject();
  w.key("completion_tokens").integer(0).key("prompt_tokens").integer(0).key("total_tokens").integer(0);
  w.endObject();
  w.endObject();
}

}  // namespace

CompletionFrame::CompletionFrame() : frame_(writeCompletion) {}

std::string CompletionFrame::encode(std::string_view model, std::string_view lastContent, std::int64_t createdSeconds,
                                    std::string_view id) const {
  std::string out;
  // The escapes of a text may make it longer; this covers a reply whose texts need none: the
  // quotes of three texts, at most 20 digits, and the line feed jsonReply adds.
  out.reserve(frame_.fixedBytes() + kEchoPrefix.size() + lastContent.size() + id.size() + model.size() + 6 + 20 + 1);
  frame_.appendTo(out, [&](CompletionHole hole, json::Writer& w) {
    switch (hole) {
      case CompletionHole::kContent: w.string(kEchoPrefix, lastContent); return;
      case CompletionHole::kCreated: w.integer(createdSeconds); return;
      case CompletionHole::kId: w.string(id); return;
      case CompletionHole::kModel: w.string(model); return;
    }
  });
  return out;
}

http::Reply handleChat(std::string_view body, const CompletionFrame& frame) {
  core::Result<ChatRequest> request = decodeChatRequest(body);
  if (!request) return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidJsonBody);
  if (request->MessageCount == 0) {
    return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrMessagesEmpty);
  }
  const CompletionId id = nextCompletionId();
  const std::int64_t created = core::unixSeconds(std::chrono::system_clock::now());
  return http::jsonReply(200, frame.encode(request->Model, request->LastMessage.Content, created, id.text()));
}

http::Handler chatHandler() {
  // The frame lives as long as the handler, which the route table keeps for the process.
  return [frame = std::make_shared<const CompletionFrame>()](const http::Request& request) {
    return handleChat(request.body, *frame);
  };
}

}  // namespace agent
