#include "http/router.h"

#include <algorithm>
#include <cassert>

#include <boost/beast/http/verb.hpp>

#include "http/messages.h"
#include "http/target.h"

namespace http {

namespace {

// True when cleanPath(path) == path, without building the cleaned text.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view element =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) {
      // The last element; an empty one is a trailing slash, which the clean form keeps.
      return element != "." && element != "..";
    }
    if (element.empty() || element == "." || element == "..") return false;
    start = slash + 1;
  }
}

// The router's own text replies tell browsers not to guess another type.
Reply unsniffedText(unsigned status, std::string_view body) {
  Reply reply = textReply(status, body);
  reply.headers.emplace_back(kNosniffHeader, kNosniffValue);
  return reply;
}

Reply redirectReply(const Target& target) {
  std::string location = cleanPath(target.path);
  if (!target.query.empty()) {
    location.push_back('?');
    location.append(target.query);
  }
  Reply reply;
  reply.status = 307;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

}  // namespace

Router& Router::add(Route route) {
  // match() relies on it: a target that names a route's path needs no cleaning.
  assert(isClean(route.path));
  routes_.push_back(std::move(route));
  return *this;
}

Router::Match Router::match(Verb method, const Target& target) const {
  // Route paths are clean, so the exact comparison comes first and only a path no route has is
  // judged for cleaning.
  bool pathKnown = false;
  const Route* getForHead = nullptr;
  for (const Route& route : routes_) {
    if (route.path != target.path) continue;
    pathKnown = true;
    if (route.method == method) return {&route, std::nullopt};
    if (method == Verb::head && route.method == Verb::get) getForHead = &route;
  }
  if (getForHead != nullptr) return {getForHead, std::nullopt};
  if (!pathKnown) {
    if (!isClean(target.path)) return {nullptr, redirectReply(target)};
    return {nullptr, unsniffedText(404, kNotFoundBody)};
  }

  std::vector<std::string_view> allowed;
  for (const Route& route : routes_) {
    if (route.path != target.path) continue;
    allowed.push_back(boost::beast::http::to_string(route.method));
    if (route.method == Verb::get) allowed.push_back(boost::beast::http::to_string(Verb::head));
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (std::string_view m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  Reply reply = unsniffedText(405, kMethodNotAllowedBody);
  reply.headers.emplace_back("Allow", std::move(allow));
  return {nullptr, std::move(reply)};
}

std::string cleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      out.resize(std::max<std::size_t>(out.rfind('/'), 1));
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace http
