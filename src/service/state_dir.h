// The state directory: made when it is missing, and refused when someone else could have put it
// there or could change what is in it. Its default lies in the shared temporary directory, where
// any local user can create "vorn-web-agent" first and then read or replace the state files.
#pragma once

#include <string>

#include "core/error.h"

namespace service {

// Creates `path` with every missing parent (mode 0755 under the umask) when nothing is there,
// then refuses it unless it is a directory of this process's effective user that neither its
// group nor others may write. Only the last element is judged; the parents are the operator's.
// Errors name the path and the reason:
//   "mkdir /x/file: not a directory"                         (as when it cannot be made)
//   "state directory /tmp/vwa is a symbolic link"
//   "state directory /tmp/vwa is owned by uid 65534, not by this service's uid 1000"
//   "state directory /tmp/vwa is writable by group and others (mode 0777)"
[[nodiscard]] core::Status prepareStateDir(const std::string& path);

}  // namespace service
