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
inline constexpr std::string_view kNotImplementedBody = "501 Not Implemented";

}  // namespace http
