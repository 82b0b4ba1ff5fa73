// The "type" texts of the JSON error replies ({"error":{"message":...,"type":...}}) that more than
// one layer writes, and the reply to a body that could not be read, which the HTTP layer's caller
// gives before any endpoint runs. Code and tests share them.
#pragma once

#include <string_view>

namespace core {

inline constexpr std::string_view kTypeBadRequest = "bad_request";
inline constexpr std::string_view kTypeInvalidRequest = "invalid_request";

// The body of a request could not be read (status 400, type kTypeBadRequest).
inline constexpr std::string_view kErrReadBody = "read body failed";

}  // namespace core
