// The one loop that writes a whole buffer to a descriptor: files, the log, standard output.
#pragma once

#include <string_view>

namespace core {

// Writes all of `data` to `fd`, going on after short writes and signals. Returns 0, or the errno
// value of the write that failed (EIO for a write that wrote nothing).
int writeAll(int fd, std::string_view data) noexcept;

}  // namespace core
