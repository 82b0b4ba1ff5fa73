// The state directory: made when it is missing, and refused when another user controls it. Its
// default lies in the shared temporary directory, where any local user can create
// "vorn-web-agent" first and then read or replace the state files.
#pragma once

#include <string>

#include "core/error.h"

namespace service {

// Creates `path` with every missing parent (mode 0755 under the umask) when nothing is there,
// then refuses it when someone other than this process's effective user (or root) could change
// what it holds: a directory owned by another user, a directory that others may write into
// (sticky or not), or a symbolic link owned by another user. A link that passes is followed, and
// what it leads to (another link, or the directory) is judged by the same rules. A directory its
// group may write into is the operator's choice and passes. Only the last element is judged;
// the parents are the operator's. Errors name the path and the reason:
//   "mkdir /x/file: not a directory"                         (as when it cannot be made)
//   "state directory /tmp/vwa is owned by uid 65534, not by this service's uid 1000"
//   "state directory /tmp/vwa is writable by others (mode 1777)"
//   "state directory /tmp/vwa is a symbolic link owned by uid 65534, not by this service's uid 1000"
//   "state directory /tmp/vwa links to /srv/x, which is writable by others (mode 0777)"
//   "stat /tmp/vwa: no such file or directory"                (a link that leads nowhere)
[[nodiscard]] core::Status prepareStateDir(const std::string& path);

}  // namespace service
