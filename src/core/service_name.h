// The service's own name, as every layer says it: the health and state records, the MCP server's
// identity, the echo's prefix, the contact stamps, the default state directory and the alive line.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view kServiceName = "vorn-web-agent";

}  // namespace core
