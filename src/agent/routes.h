// The two agent endpoints: POST /v1/chat/completions (the echo completion) and POST /mcp (a
// JSON-RPC 2.0 tool server with the tools "health" and "echo").
#pragma once

#include <cstddef>

#include "http/router.h"

namespace agent {

inline constexpr std::size_t kChatBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kMcpBodyLimit = 8 * 1024 * 1024;

http::Handler chatHandler();
http::Handler mcpHandler();

}  // namespace agent
