// The texts the HTTP layer answers with by itself, quoted exactly; code and tests share them.
#pragma once

#include <string_view>

namespace http {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNosniffHeader = "X-Content-Type-Options";
inline constexpr std::string_view kNosniffValue = "nosniff";

inline constexpr std::string_view kNotFoundBody = "404 page not found\n";
inline constexpr std::string_view kMethodNotAllowedBody = "Method Not Allowed\n";
inline constexpr std::string_view kBadRequestBody = "400 Bad Request";
inline constexpr std::string_view kHeaderTooLargeBody = "431 Request Header Fields Too Large";
inline constexpr std::string_view kMisdirectedBody = "421 Misdirected Request";
inline constexpr std::string_view kForbiddenBody = "403 Forbidden";
inline constexpr std::string_view kNotImplementedBody = "501 Not Implemented";

// The "type" texts of JSON error replies ({"error":{"message":...,"type":...}}) that more than one
// route writes.
inline constexpr std::string_view kTypeBadRequest = "bad_request";
inline constexpr std::string_view kTypeInvalidRequest = "invalid_request";
// The message of the reply to a body that could not be read (status 400, kTypeBadRequest).
inline constexpr std::string_view kErrReadBody = "read body failed";

}  // namespace http
