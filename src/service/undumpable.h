// The process holds the API key and the pool password from its first instruction (they arrive
// in argv). Marked non-dumpable, it writes no core file that could hold them, and other processes
// of the same user can no longer read its memory, environment or descriptors through /proc or
// attach a debugger; only a process with CAP_SYS_PTRACE still can.
#pragma once

#include "core/error.h"

namespace service {

// Clears the process's dumpable flag. Error: "prctl PR_SET_DUMPABLE: <reason>".
[[nodiscard]] core::Status makeUndumpable();

}  // namespace service
