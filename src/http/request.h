// One HTTP request as handlers see it: method, target split into path and query, headers by
// case-insensitive name, and the body as read (already cut at the route's body limit).
#pragma once

#include <functional>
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
  // Set when the server's key check already found the service's key in this request, before
  // routing (see KeyCheck): the check behind the route takes it as found and does not hash the key
  // again. The server clears it for every request it reads.
  bool keyPresented = false;

  // The first value of the header `name` (matched without regard to letter case), surrounding
  // white space removed; empty when the header is absent.
  std::string_view header(std::string_view name) const;

  // The first value of the query parameter `name` after standard URL query decoding ("+" is a
  // space, %XX a byte); empty when absent.
  std::string queryParam(std::string_view name) const;
};

// True when a request presents the service's key: the key check as a predicate, which the server
// also asks before routing about a request it would otherwise refuse (an Origin from elsewhere).
using KeyCheck = std::function<bool(const Request&)>;

}  // namespace http
