// The operating system's secure random source. A source that cannot deliver ends the process
// with the log line "ERR_RAND: <reason>" and exit status 1: nothing in this service can go on
// without randomness, so there is no error value to handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace core {

void randomBytes(std::span<std::uint8_t> out);

// n random bytes written as 2n lowercase hex characters, cut to the first n characters:
// n/2 bytes of randomness (128 bits for n = 32).
std::string genKey(std::size_t n);

}  // namespace core
