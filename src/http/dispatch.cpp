#include "http/dispatch.h"

#include <utility>

#include "http/messages.h"

namespace http {

Dispatch::Plan Dispatch::atHead(const Request& request, const Target& target) const {
  Router::Match match = router_.match(request.method, target);
  if (!match.answer && match.route->guard) match.answer = match.route->guard(request);
  if (match.answer) return {std::move(match.answer), nullptr};
  return {std::nullopt, match.route};
}

Answer Dispatch::onLargeBodies(const Handler& handler, const Request& request, const Client& client) const {
  return runBlocking(*largeBodies_, [&handler, &request, &client] {
    Answer now = handler(request, client);
    return std::move(*now.ready());
  });
}

Dispatch::Refusal Dispatch::bodyUnreadable(const Plan& plan, const Request& request) {
  if (!plan.route->bodyUnreadable) return {textReply(400, kBadRequestBody), false};
  return {*plan.route->bodyUnreadable, request.method == Verb::head};
}

}  // namespace http
