// The log: one line per entry on standard error, "YYYY/MM/DD HH:MM:SS message\n" in local time.
// There are no levels. A fatal entry ends the process with status 1 at once, without clean-up.
#pragma once

#include <string_view>

namespace core {

// Writes one entry; a line feed is added when the message has none. Safe from any thread.
void logLine(std::string_view message);

// Writes one entry and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace core
