// The Origin rule of a loopback listener over the wire, with the key and without. Browser
// extensions, webviews and pages elsewhere send an Origin that names no local server; a page can
// make a browser send a request but cannot give it the key, so a request that presents the key is
// served on every route exactly as it would be without an Origin, and one that does not gets 403
// before routing.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/http_client.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace {

using testing_support::HttpClient;
using testing_support::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kKey = "origin-test-key-0123456789";
constexpr std::string_view kWrongKey = "origin-test-key-0123456780";

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// What a reply says, but for what changes from one second to the next: the Date header, and the
// uptime of GET /health (and so its length).
struct Said {
  int status = 0;
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;
  bool operator==(const Said&) const = default;
};

Said said(const HttpResponse& r) {
  Said s{r.status, {}, std::regex_replace(r.body, std::regex("\"uptime_s\":[0-9]+"), "\"uptime_s\":0")};
  for (const auto& [name, value] : r.headers) {
    if (::strcasecmp(name.c_str(), "Date") != 0 && ::strcasecmp(name.c_str(), "Content-Length") != 0) {
      s.headers.emplace(name, value);
    }
  }
  return s;
}

std::ostream& operator<<(std::ostream& out, const Said& s) {
  out << s.status << ' ';
  for (const auto& [name, value] : s.headers) out << name << ": " << value << "; ";
  return out << s.body;
}

// The machine's own addresses other than loopback ones, written as an Origin host.
std::vector<std::string> ownAddressOrigins() {
  std::vector<std::string> origins;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return origins;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      if ((ntohl(address.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &address, text, sizeof text);
      origins.push_back(fmt::format("http://{}", text));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr address = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&address)) continue;
      ::inet_ntop(AF_INET6, &address, text, sizeof text);
      origins.push_back(fmt::format("http://[{}]:8080", text));
    }
  }
  ::freeifaddrs(list);
  return origins;
}

// Origins that name another machine, or none: a page elsewhere, a browser extension, a file.
std::vector<std::string> foreignOrigins() {
  std::vector<std::string> origins = {
      "chrome-extension://abcdefghijklmnopabcdefghijklmnop",
      "null",
      "file://",
      "http://evil.example",
      "http://203.0.113.7",
      "http://192.168.1.20:8080",
      "http://3405803783",
      "http://[2001:db8::1]",
      "http://0.0.0.0",
      "http://[::]",
  };
  for (std::string& own : ownAddressOrigins()) origins.push_back(std::move(own));
  return origins;
}

TEST(OriginProcessTest, AnOriginFromElsewhereIsServedOnlyWithTheKey) {
  const testing_support::TempDir dir;
  core::Result<testing_support::RunningService> svc =
      testing_support::startService({"-bind", "127.0.0.1:0", "-state-dir", dir.str(), "-api-key", std::string(kKey)});
  ASSERT_THAT(svc, IsOk());
  const std::string port = std::to_string(svc->port);

  // Origins that name this machine: judged as no Origin at all.
  const std::vector<std::string> local = {"http://localhost:3000", "http://127.0.0.1:" + port,
                                          "http://127.7.8.9",      "http://2130706433",
                                          "http://[::1]:5173",     "http://[::ffff:127.0.0.1]"};
  const std::vector<std::string> foreign = foreignOrigins();

  const std::string bearer = "Bearer " + std::string(kKey);
  const std::map<std::string, Headers> keys = {
      {"X-API-Key", {{"X-API-Key", std::string(kKey)}}},
      {"Bearer", {{"Authorization", bearer}}},
      {"no key", {}},
      {"wrong X-API-Key", {{"X-API-Key", std::string(kWrongKey)}}},
      {"wrong Bearer", {{"Authorization", "Bearer " + std::string(kWrongKey)}}},
  };
  const struct {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/health", ""},
      {"GET", "/api-key", ""},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"GET", "/nowhere", ""},
      {"OPTIONS", "/api-key", ""},  // a preflight: the router's answer, and no CORS header
  };
  const Said refused{403, {{"Connection", "close"}, {"Content-Type", "text/plain; charset=utf-8"}}, "403 Forbidden"};

  for (const auto& route : routes) {
    for (const auto& [keyName, keyHeaders] : keys) {
      core::Result<HttpResponse> plain =
          HttpClient::fetch(svc->port, route.method, route.target, keyHeaders, route.body);
      ASSERT_THAT(plain, IsOk());
      const Said withoutOrigin = said(*plain);
      const bool keyed = keyName == "X-API-Key" || keyName == "Bearer";
      for (const std::vector<std::string>* origins : {&local, &foreign}) {
        for (const std::string& origin : *origins) {
          SCOPED_TRACE(fmt::format("{} {} with {}, Origin {}", route.method, route.target, keyName, origin));
          Headers headers = keyHeaders;
          headers.emplace_back("Origin", origin);
          core::Result<HttpResponse> r = HttpClient::fetch(svc->port, route.method, route.target, headers, route.body);
          ASSERT_THAT(r, IsOk());
          EXPECT_EQ(said(*r), (origins == &local || keyed) ? withoutOrigin : refused);
        }
      }
    }
  }
}

}  // namespace
