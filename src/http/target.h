// The request-target of a request line, split into its path and query.
#pragma once

#include <optional>
#include <string_view>

namespace http {

struct Target {
  std::string_view path;   // "/"-rooted, never empty; escapes kept as sent
  std::string_view query;  // the text after "?", without it
  bool hasQuery = false;   // the target had a "?", even with nothing after it
};

// Splits an origin-form target ("/p?q") or an absolute-form one ("scheme://authority/p?q"; an
// empty path there is "/"). Any other form ("*", "host:port", a relative path) gives nullopt.
// The views point into `target`.
std::optional<Target> splitTarget(std::string_view target);

}  // namespace http
