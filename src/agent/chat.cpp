#include "agent/chat.h"

#include <chrono>
#include <memory>
#include <utility>

#include "agent/agent_messages.h"
#include "agent/routes.h"
#include "core/clock.h"
#include "core/try.h"
#include "json/reader.h"
#include "json/writer.h"

namespace agent {
namespace {

// Reads one element of "messages"; a null element leaves the message empty.
void readMessage(const json::Node& node, std::size_t index, ChatMessage& out, json::ObjectReader& parent) {
  core::Result<json::ObjectReader> reader = json::ObjectReader::of(node);
  if (!reader) {
    parent.fail(core::Error::wrap(fmt::format("messages[{}]: ", index), std::move(reader).error()));
    return;
  }
  reader->text("role", out.Role);
  reader->text("content", out.Content);
  if (core::Status s = reader->status(); !s) {
    parent.fail(core::Error::wrap(fmt::format("messages[{}]: ", index), std::move(s).error()));
  }
}

}  // namespace

core::Result<ChatRequest> decodeChatRequest(std::string_view body) {
  ASSIGN_OR_RETURN(const json::Node root, json::parse(body));
  ASSIGN_OR_RETURN(json::ObjectReader reader, json::ObjectReader::of(root));
  ChatRequest request;
  reader.text("model", request.Model);
  if (const json::Node* messages = reader.member("messages")) {
    if (messages->kind != json::Node::Kind::kArray) {
      reader.fail(core::Error("messages: not a list"));
    } else {
      request.Messages.resize(messages->items.size());
      for (std::size_t i = 0; i < messages->items.size(); ++i) {
        readMessage(messages->items[i], i, request.Messages[i], reader);
      }
    }
  }
  RETURN_IF_ERROR(reader.status());
  return request;
}

std::string encodeCompletion(std::string_view model, std::string_view lastContent,
                             std::int64_t createdSeconds, std::string_view id) {
  std::string content;
  content.reserve(kEchoPrefix.size() + lastContent.size());
  content.append(kEchoPrefix).append(lastContent);

  std::string out;
  out.reserve(320 + content.size() + model.size());
  json::Writer w(out);
  w.beginObject();
  w.key("choices").beginArray().beginObject();
  w.key("finish_reason").string(kFinishReasonStop);
  w.key("index").integer(0);
  w.key("message").beginObject().key("content").string(content).key("role").string(kRoleAssistant).endObject();
  w.endObject().endArray();
  w.key("created").integer(createdSeconds);
  w.key("id").string(id);
  w.key("model").string(model);
  w.key("object").string(kCompletionObject);
  w.key("usage").beginObject();
  w.key("completion_tokens").integer(0).key("prompt_tokens").integer(0).key("total_tokens").integer(0);
  w.endObject();
  w.endObject();
  return out;
}

http::Reply handleChat(std::string_view body, CompletionIds& ids) {
  core::Result<ChatRequest> request = decodeChatRequest(body);
  if (!request) return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrInvalidJsonBody);
  if (request->Messages.empty()) {
    return http::writeErr(kBadRequestStatus, kTypeInvalidRequest, kErrMessagesEmpty);
  }
  const std::string id = ids.next();
  const std::int64_t created = core::unixSeconds(std::chrono::system_clock::now());
  return http::jsonReply(200, encodeCompletion(request->Model, request->Messages.back().Content, created, id));
}

http::Handler chatHandler() {
  // The id source lives as long as the handler, which the route table keeps for the process.
  return [ids = std::make_shared<CompletionIds>()](const http::Request& request) {
    return handleChat(request.body, *ids);
  };
}

}  // namespace agent
