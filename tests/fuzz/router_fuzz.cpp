// fuzz-target-deps: vwa_http vwa_engine vwa_core
// Path cleaning and the router on arbitrary request targets. The first byte picks the method.
// Cleaning is idempotent and its result is clean (rooted, no empty, "." or ".." elements); the
// router never sends a client round a redirect loop, answers every target, and names a route
// only for its exact path; lexical path cleaning of the file-system side keeps the same rules.
// The same bytes as a Host value go through the loopback listener's Host check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "engine/host_check.h"
#include "http/router.h"
#include "http/target.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasBadElement(std::string_view path, bool allowTrailingSlash) {
  std::size_t start = path.starts_with('/') ? 1 : 0;
  if (path == "/") return false;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view e = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const bool last = slash == std::string_view::npos;
    if (e == "." || e == "..") return true;
    if (e.empty() && !(last && allowTrailingSlash)) return true;
    if (last) return false;
    start = slash + 1;
  }
}

boost::asio::awaitable<http::Reply> noReply(const http::Request&) { co_return http::Reply{}; }

const http::Router& router() {
  static const http::Router r = [] {
    http::Router table;
    const char* paths[] = {"/health",         "/api-key",      "/v1/chat/completions", "/mcp",
                           "/contact/status", "/contact/read", "/contact/send",        "/dir/"};
    for (const char* p : paths) {
      table.add({http::Verb::get, p, 0, http::Guard{}, noReply});
    }
    table.add({http::Verb::post, "/mcp", 16, http::Guard{}, noReply});
    table.add({http::Verb::post, "/contact/send", 16, http::Guard{}, noReply});
    return table;
  }();
  return r;
}

constexpr http::Verb kVerbs[] = {http::Verb::get,     http::Verb::head,    http::Verb::post,  http::Verb::put,
                                 http::Verb::delete_, http::Verb::options, http::Verb::patch, http::Verb::unknown};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const http::Verb method = kVerbs[data[0] % std::size(kVerbs)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string clean = http::cleanPath(text);
  check(clean.starts_with('/'));
  check(http::cleanPath(clean) == clean);
  check(!hasBadElement(clean, true));

  const std::string lexical = core::pathClean(text);
  check(!lexical.empty());
  check(core::pathClean(lexical) == lexical);
  if (text.starts_with('/')) {
    check(lexical.starts_with('/') && !hasBadElement(lexical, false));
  } else if (lexical != ".") {
    // Only leading ".." elements may stay in a relative result.
    std::string_view rest = lexical;
    while (rest.starts_with("../")) rest.remove_prefix(3);
    check(rest == ".." || !hasBadElement(rest, false));
  }
  (void)core::pathDir(text);

  if (const auto target = http::splitTarget(text)) {
    check(target->path.starts_with('/'));
    http::Request request;
    request.query = std::string(target->query);
    (void)request.queryParam("password");
    (void)request.queryParam("limit");
  }

  // The Host check of a loopback listener, on the same bytes as a Host value: letter case never
  // matters, and an accepted value stays accepted with a port added.
  const engine::HostCheck hostCheck("Bind.Example", /*loopback=*/true);
  std::string upper(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const bool allowed = hostCheck.allows(text);
  check(hostCheck.allows(upper) == allowed);
  if (allowed && text.find(':') == std::string_view::npos) check(hostCheck.allows(std::string(text) + ":80"));

  // A target that does not split is refused by the connection before routing.
  const std::optional<http::Target> target = http::splitTarget(text);
  if (!target) return 0;
  const http::Router::Match m = router().match(method, *target);
  check((m.route != nullptr) != m.answer.has_value());
  if (m.route != nullptr) {
    check(target->path == m.route->path);
  } else if (m.answer->status == 307) {
    std::string location;
    for (const auto& [name, value] : m.answer->headers)
      if (name == "Location") location = value;
    check(location.starts_with('/'));
    const std::optional<http::Target> redirected = http::splitTarget(location);
    check(redirected.has_value());
    const http::Router::Match again = router().match(method, *redirected);
    check(again.route != nullptr || again.answer->status != 307);
  } else {
    check(m.answer->status == 404 || m.answer->status == 405);
  }
  return 0;
}
