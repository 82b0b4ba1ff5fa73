// POST /v1/chat/completions: decodes a request in the common chat-completion shape and answers
// with one completion whose message echoes the content of the request's last message. No model
// runs behind it; roles and every member outside the request record are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/reply.h"
#include "json/frame.h"

namespace agent {

struct ChatMessage {
  std::string Role;
  std::string Content;
};

// A chat request as the echo needs it. Every message is read and checked, but only the last one
// is kept: a body of millions of small messages costs no more memory than one of them.
struct ChatRequest {
  std::string Model;
  std::size_t MessageCount = 0;  // the elements of "messages"; 0 when absent or null
  ChatMessage LastMessage;       // the last element; empty when it is null or there is none
};

// Decodes a request body: exactly one JSON value, an object or null; "model" a text, "messages"
// a list of objects (or nulls) whose "role" and "content" are texts. Any other shape fails, also
// in an occurrence of a member given twice; the last occurrence gives the value.
[[nodiscard]] core::Result<ChatRequest> decodeChatRequest(std::string_view body);

// The values of the completion reply that change from one reply to the next.
enum class CompletionHole { kContent, kCreated, kId, kModel };

// The completion reply, of which only four values change from one reply to the next: the rest is
// encoded once, for the life of a handler, and copied around them.
class CompletionFrame {
 public:
  CompletionFrame();

  // The completion reply body (without the final line feed), members in name order.
  std::string encode(std::string_view model, std::string_view lastContent, std::int64_t createdSeconds,
                     std::string_view id) const;

 private:
  json::Frame<CompletionHole> frame_;
};

// The whole endpoint behind the key check: 400 "invalid JSON body" or "messages is empty", else
// 200 with a completion stamped with the current time and a fresh id (agent/completion_ids.h).
http::Reply handleChat(std::string_view body, const CompletionFrame& frame);

}  // namespace agent
