// The texts of the key check: the header names it reads, the scheme prefix it accepts, and the
// unauthorized reply. Code and tests share them.
#pragma once

#include <string_view>

namespace service {

inline constexpr std::string_view kApiKeyHeader = "X-API-Key";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
// Compared byte for byte: "bearer " or "Bearer  key" are not this prefix.
inline constexpr std::string_view kBearerPrefix = "Bearer ";

inline constexpr unsigned kUnauthorizedStatus = 401;
inline constexpr std::string_view kUnauthorizedError = "unauthorized";
inline constexpr std::string_view kUnauthorizedMessage = "invalid or missing api key";

// The member of the GET /api-key reply.
inline constexpr std::string_view kApiKeyMember = "api_key";

}  // namespace service
