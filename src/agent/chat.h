// POST /v1/chat/completions: decodes a request in the common chat-completion shape and answers
// with one completion whose message echoes the content of the request's last message. No model
// runs behind it; roles and every member outside the request record are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/completion_ids.h"
#include "core/error.h"
#include "http/reply.h"

namespace agent {

struct ChatMessage {
  std::string Role;
  std::string Content;
};

struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
};

// Decodes a request body: exactly one JSON value, an object or null; "model" a text, "messages"
// a list of objects (or nulls) whose "role" and "content" are texts. Any other shape fails.
[[nodiscard]] core::Result<ChatRequest> decodeChatRequest(std::string_view body);

// The completion reply body (without the final line feed), members in name order.
std::string encodeCompletion(std::string_view model, std::string_view lastContent,
                             std::int64_t createdSeconds, std::string_view id);

// The whole endpoint behind the key check: 400 "invalid JSON body" or "messages is empty", else
// 200 with a completion stamped with the current time and the next id of `ids`.
http::Reply handleChat(std::string_view body, CompletionIds& ids);

}  // namespace agent
