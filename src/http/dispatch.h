// The one place that knows routes and handlers. Given a request's head, the dispatch answers it
// at once (the router's own 404, 405 and 307, a guard's refusal) or says how its body is read: the
// limit of what is kept, and a step of the route's before the body, if it has one. Given the
// request read, it gives the answer, now or later. A connection asks it both and never looks at
// a handler itself.
//
// Where a handler runs is the route's property, decided here: a handler whose answer is work on
// the request alone (Handler::anyThread()) runs on the blocking pool when the body kept is
// larger than kLargeBodyBytes (a decode that would stall the other connections of the I/O
// thread); every other handler runs on the I/O thread.
#pragma once

#include <cstddef>
#include <optional>

#include "http/blocking.h"
#include "http/handler.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "http/target.h"

namespace http {

// Bodies kept beyond this many bytes move an anyThread() handler to the blocking pool.
inline constexpr std::size_t kLargeBodyBytes = 64 * 1024;

class Dispatch {
 public:
  // What the dispatch made of a head.
  struct Plan {
    std::optional<Reply> answer;   // set: the request is answered now, and no handler reads its body
    const Route* route = nullptr;  // else: the route that takes the request

    // Bytes kept of the body.
    std::size_t bodyLimit() const { return route->bodyLimit; }
    // The route's step before the body, if it has one: it is awaited before the body is read (and
    // "100 Continue" sent), and what it gives is handed back to answer().
    const Handler::StepBeforeBody* stepBeforeBody() const { return route->handler.stepBeforeBody(); }
    // True when the answer may wait for more than the request (the file system, the pool): the
    // client's read time matters to it, and the connections with a request ready go first.
    bool mayWait() const { return !route->handler.anyThread(); }
  };

  // `router`, and `largeBodies` when given, must outlive the dispatch.
  Dispatch(const Router& router, BlockingPool* largeBodies = nullptr)  // NOLINT(google-explicit-constructor)
      : router_(router), largeBodies_(largeBodies) {}

  // The plan for a request whose head is in, its path and query set from `target`.
  Plan atHead(const Request& request, const Target& target) const;

  // The answer to a request whose body is read as far as the route keeps it. `prepared` is what
  // the route's step before the body gave, when it has one.
  Answer answer(const Plan& plan, const Request& request, const Client& client,
                const Handler::Call* prepared = nullptr) const {
    if (prepared != nullptr) return (*prepared)(request, client);
    const Handler& handler = plan.route->handler;
    if (handler.anyThread() && request.body.size() > kLargeBodyBytes && largeBodies_ != nullptr) [[unlikely]] {
      return onLargeBodies(handler, request, client);
    }
    return handler(request, client);
  }

  // The reply when the body cannot be read (malformed framing, a body cut short): the route's own,
  // which goes without its body to a HEAD request, or else a plain-text 400, which does not.
  struct Refusal {
    Reply reply;
    bool headOnly = false;
  };
  static Refusal bodyUnreadable(const Plan& plan, const Request& request);

 private:
  Answer onLargeBodies(const Handler& handler, const Request& request, const Client& client) const;

  const Router& router_;
  BlockingPool* largeBodies_;
};

}  // namespace http
