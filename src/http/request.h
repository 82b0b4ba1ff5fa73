// One HTTP request as handlers see it: method, target split into path and query, headers by
// case-insensitive name, and the body as read (already cut at the route's body limit).
#pragma once

#include <any>
#include <chrono>
#include <ostream>  // boost/beast/http/verb.hpp streams a string_view without including it
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

namespace http {

using Verb = boost::beast::http::verb;

class Request {
 public:
  Verb method = Verb::get;
  std::string target;                                        // as sent: path plus "?" and query
  std::string path;                                          // target before "?"
  std::string query;                                         // target after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // at most the route's body limit
  // What a route's prepare step found for the handler; empty at the start of every request.
  std::any context;
  // The connection's socket, set by the connection; -1 when there is none.
  int peerSocket = -1;
  // A time no earlier than the moment the request had been read whole, set by the connection
  // for handlers that answer at once when they can (Handler::NowOrLater). Anything checked after
  // it was checked after the client sent the request. Unset it is the latest time there is, so
  // that nothing checked earlier passes for it.
  std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::time_point::max();

  // The first value of the header `name` (matched without regard to letter case), surrounding
  // white space removed; empty when the header is absent.
  std::string_view header(std::string_view name) const;

  // The first value of the query parameter `name` after standard URL query decoding ("+" is a
  // space, %XX a byte); empty when absent.
  std::string queryParam(std::string_view name) const;

  // True when the client can send no more: it closed or half-closed its side (its end of stream
  // is seen even behind bytes still queued, such as padding or a pipelined request) or reset the
  // connection. Work that serves only this client (an anonymous read) is not worth doing then.
  // Safe to call from any thread while the handler runs.
  bool clientGone() const;

  // True when the connection was reset or failed: no reply can reach the client any more. A
  // client that only ended its side still reads the reply, so work it asked for (a send) is
  // carried out. Safe to call from any thread while the handler runs.
  bool connectionReset() const;
};

}  // namespace http
