// The fields a head may carry a credential in past the head limit: the service names those of its
// key, and the server's limits hold them (engine/server_limits.h).
#pragma once

#include <cstddef>
#include <string>

namespace http {

// A header field that carries a credential, which may be longer than the head limit leaves room
// for: the first such field of a head with a value may pass the limit, if it is at most `bytes`
// long (name, ": ", value and line end together). Every other byte of the head keeps the limit.
struct CredentialField {
  std::string name;  // matched without regard to letter case
  std::size_t bytes = 0;
};

}  // namespace http
