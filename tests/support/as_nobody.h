// Running the service as the unprivileged user nobody, for what root would not meet: a directory
// that takes no new files, a file that belongs to someone else. Only root can start a process as
// another user, and it does so here through setpriv.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

namespace testing_support {

inline constexpr uid_t kNobody = 65534;

// Whether this process may run others as nobody: it is root, and setpriv is installed. Directories
// the service uses must then be reachable for nobody (a TempDir is 0700: open it to 0755).
bool canRunAsNobody();

// Starts the service built by this tree as nobody (its group too, no supplementary groups) with
// `args`; it does not wait for the alive line (see awaitAlive).
[[nodiscard]] core::Result<ChildProcess> startAsNobody(const std::vector<std::string>& args);

}  // namespace testing_support
