// The names this machine gives itself, which a loopback listener answers to besides IP literals
// and "localhost": its host name, and what the hosts file maps to a loopback address. Nobody
// else's DNS decides what they resolve to here, so a page cannot rebind them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The names that `hostsText` (hosts file syntax: an address, then names, "#" to the end of the
// line a comment) maps to a loopback address (127.0.0.0/8 or ::1), in lower case and without a
// trailing dot, in the order they appear.
std::vector<std::string> loopbackNamesIn(std::string_view hostsText);

// The machine's own names: gethostname() as it is and without its domain, and the loopback names
// of /etc/hosts (none when it cannot be read). Reads both on every call.
std::vector<std::string> machineLocalNames();

}  // namespace engine
