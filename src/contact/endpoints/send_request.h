// The body of POST /contact/send.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace contact::endpoints {

struct SendRequest {
  std::string Text;
  std::string Kind;
  std::string Target;
  std::string Namespace;
  std::string Source;  // pool sends: empty means the configured source
  std::string Alg;     // pool sends: empty means the configured algorithm
};

// Decodes `body` under the JSON rules for outside input (json/object_reader.h: member names
// matched exactly, else without regard to case; other members ignored; null leaves a field
// empty; a member given twice counts with its last value). A body that is no JSON object or null,
// or that has a member of the wrong type in any of its occurrences, fails.
[[nodiscard]] core::Result<SendRequest> decodeSendRequest(std::string_view body);

}  // namespace contact::endpoints
