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

Answer Dispatch::answer(const Plan& plan, const Request& request, const Client& client,
                        const Handler::Call* prepared) const {
  const Handler& handler = plan.route->handler;
  if (prepared != nullptr) return (*prepared)(request, client);
  if (handler.anyThread() && request.body.size() > kLargeBodyBytes && largeBodies_ != nullptr) {
    return runBlocking(*largeBodies_, [&handler, &request, &client] {
      Answer now = handler(request, client);
      return std::move(*now.ready());
    });
  }
  return handler(request, client);
}

Dispatch::Refusal Dispatch::bodyUnreadable(const Plan& plan, const Request& request) {
  if (!plan.route->bodyUnreadable) return {textReply(400, kBadRequestBody), false};
  return {*plan.route->bodyUnreadable, request.method == Verb::head};
}

}  // namespace http
