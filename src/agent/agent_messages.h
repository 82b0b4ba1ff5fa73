// Every text the agent endpoints say: error types and messages, the echo prefix, the MCP server's
// identity and its tool table. Code and tests share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/service_name.h"
#include "core/text.h"
#include "http/messages.h"

namespace agent {

// Error replies (status 400) of both endpoints.
inline constexpr unsigned kBadRequestStatus = 400;
using http::kTypeInvalidRequest;

// POST /v1/chat/completions
inline constexpr std::string_view kErrInvalidJsonBody = "invalid JSON body";
// Sent when the decoded count is 0, which covers an absent "messages", a null and an empty list
// alike.
inline constexpr std::string_view kErrMessagesEmpty = "messages is empty";
inline constexpr std::string_view kEchoSuffix = " echo: ";
inline constexpr std::string_view kEchoPrefix = core::JoinedText<core::kServiceName, kEchoSuffix>::value;
inline constexpr std::string_view kCompletionIdPrefix = "chatcmpl-";
// Must stay even: each random byte gives two digits, so 24 digits take 12 bytes, and a
// static_assert in completion_ids.cpp stops the build for an odd count.
inline constexpr std::size_t kCompletionIdRandomChars = 24;
inline constexpr std::string_view kCompletionObject = "chat.completion";
inline constexpr std::string_view kFinishReasonStop = "stop";
inline constexpr std::string_view kRoleAssistant = "assistant";

// POST /mcp
inline constexpr std::string_view kErrInvalidRpc = "invalid JSON-RPC";
// The JSON-RPC code for an unknown method; tools/call also answers it for a tool name it does not
// know.
inline constexpr std::int64_t kCodeMethodNotFound = -32601;
inline constexpr std::string_view kErrMethodNotFound = "method not found";

inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";

// Sent whatever version the client asks for: the initialize result is encoded beforehand and does
// not depend on the request's params.
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr std::string_view kServerName = core::kServiceName;
inline constexpr std::string_view kServerVersion = "0.1.0";

// The tool list and the dispatch of tools/call both use these names, so a rename here changes the
// two together.
inline constexpr std::string_view kToolHealth = "health";
inline constexpr std::string_view kToolHealthDescription = "query service health";
inline constexpr std::string_view kAliveSuffix = " alive";
inline constexpr std::string_view kToolHealthText = core::JoinedText<core::kServiceName, kAliveSuffix>::value;
inline constexpr std::string_view kToolEcho = "echo";
inline constexpr std::string_view kToolEchoDescription = "echo a message";

}  // namespace agent
