/*
 * Splits a request target by views alone. An absolute-form prefix is measured and dropped first,
 * so that both accepted forms share the same split at the first "?".
 */
#include "http/target.h"

namespace http {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme://authority" at the start of `target`, or 0 when there is none.
std::size_t absolutePrefix(std::string_view target) {
  std::size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  // "host:80" stops at the colon, where ":80" is not "://", so it gives 0 and the target is
  // refused.
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  i += 3;
  while (i < target.size() && target[i] != '/' && target[i] != '?') ++i;
  return i;
}

}  // namespace

std::optional<Target> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  if (rest.front() != '/') {
    const std::size_t prefix = absolutePrefix(rest);
    if (prefix == 0) return std::nullopt;
    rest.remove_prefix(prefix);
  }
  Target out;
  const std::size_t q = rest.find('?');
  out.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    out.hasQuery = true;
  }
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace http
