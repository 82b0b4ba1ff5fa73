#include "engine/local_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace engine {
namespace {

constexpr std::string_view kHostsFile = "/etc/hosts";
constexpr std::string_view kBlank = " \t\r";

std::string normalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isLoopbackAddress(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The next blank-separated word of `line`, taken off its front; empty at the end.
std::string_view nextWord(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(kBlank);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

}  // namespace

std::vector<std::string> loopbackNamesIn(std::string_view hostsText) {
  std::vector<std::string> names;
  while (!hostsText.empty()) {
    const std::size_t eol = std::min(hostsText.find('\n'), hostsText.size());
    std::string_view line = hostsText.substr(0, eol);
    hostsText.remove_prefix(std::min(eol + 1, hostsText.size()));
    line = line.substr(0, line.find('#'));
    if (!isLoopbackAddress(std::string(nextWord(line)))) continue;
    for (std::string_view name = nextWord(line); !name.empty(); name = nextWord(line)) {
      names.push_back(normalName(name));
    }
  }
  return names;
}

std::vector<std::string> machineLocalNames() {
  std::vector<std::string> names;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    const std::string name = normalName(host);
    names.push_back(name);
    if (const std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
      names.push_back(name.substr(0, dot));
    }
  }
  std::ifstream hosts{std::string(kHostsFile)};
  const std::string text{std::istreambuf_iterator<char>(hosts), std::istreambuf_iterator<char>()};
  for (std::string& name : loopbackNamesIn(text)) names.push_back(std::move(name));
  return names;
}

}  // namespace engine
