#include "engine/head_policy.h"

#include <ostream>  // boost/beast string_view streaming needs the full declaration

#include <boost/beast/core/string.hpp>

#include "http/messages.h"

namespace engine {

std::optional<http::Reply> HeadPolicy::judge(const RequestParser& parser, http::Request& request,
                                             http::Target& target) {
  const std::optional<http::Target> split = http::splitTarget(request.target);
  const bool hostOk = parser.hostFields() == 1 || (parser.hostFields() == 0 && parser.httpVersion() < 11);
  if (!split || !hostOk || parser.transferCoding() == TransferCoding::kMalformed) {
    return http::textReply(400, http::kBadRequestBody);
  }
  if (parser.transferCoding() == TransferCoding::kUnsupported) {
    return http::textReply(501, http::kNotImplementedBody);
  }
  if (parser.hostFields() == 1 && hostCheck_.active() && (!hostAllowed_ || parser.host() != allowedHost_)) {
    if (!hostCheck_.allows(parser.host())) return http::textReply(421, http::kMisdirectedBody);
    allowedHost_.assign(parser.host());
    hostAllowed_ = true;
  }
  if (std::optional<http::Reply> refused = judgeOrigin(parser, request)) return refused;
  target = *split;
  request.path.assign(split->path);
  request.query.assign(split->query);
  return std::nullopt;
}

// The first Origin field that the check refuses refuses the request, unless it presents the key.
// What the key check found is kept for the key check behind the route.
std::optional<http::Reply> HeadPolicy::judgeOrigin(const RequestParser& parser, http::Request& request) const {
  if (parser.originFields() == 0 || !hostCheck_.active()) return std::nullopt;
  for (const auto& [name, value] : request.headers) {
    if (boost::beast::iequals(name, "origin") && !hostCheck_.allowsOrigin(value)) {
      request.keyPresented = presentsKey_ && presentsKey_(request);
      if (!request.keyPresented) return http::textReply(403, http::kForbiddenBody);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace engine
