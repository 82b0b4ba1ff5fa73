// The route table: method plus exact path. The router answers by itself, before any guard or
// handler runs:
//   - a path not in clean form (repeated slashes, "." or ".." elements): 307 to the cleaned path
//     followed by "?" and the request's query when that is not empty;
//   - a path no route has: 404 "404 page not found\n";
//   - a known path with another method: 405 "Method Not Allowed\n" with "Allow" listing the
//     route's methods sorted and joined by ", " (a GET route also takes HEAD);
// 404 and 405 are text/plain; charset=utf-8 with "X-Content-Type-Options: nosniff".
// A HEAD request is answered like GET, without the body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/target.h"

namespace http {

// Runs once the headers are in and before the body is read; a reply ends the request there
// (the key check). Empty: the route is open.
using Guard = std::function<std::optional<Reply>(const Request&)>;

struct Route {
  Verb method;
  std::string path;
  std::size_t bodyLimit;  // bytes kept of the body; the rest is not handed on
  Guard guard;
  Handler handler;  // with its step before the body, if it has one
  // The reply when the body cannot be read (malformed chunked framing, a body cut short by the
  // client); the connection closes after it. Empty: a plain-text 400.
  std::optional<Reply> bodyUnreadable = std::nullopt;
};

class Router {
 public:
  Router& add(Route route);  // returns *this, so registrations read as a table

  // What the router decided for a request line, before the body is read.
  struct Match {
    const Route* route = nullptr;  // set when a route takes the request
    std::optional<Reply> answer;   // set when the router answers by itself (404, 405, 307)
  };
  Match match(Verb method, const Target& target) const;

 private:
  std::vector<Route> routes_;
};

// The clean form of a URL path: "/" rooted, no repeated slashes, no "." or ".." elements; a
// trailing slash is kept when the path had one (and is not just "/").
std::string cleanPath(std::string_view path);

}  // namespace http
