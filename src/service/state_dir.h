// The state directory: made when it is missing, and refused when another user controls it. Its
// default lies in the shared temporary directory, where any local user can create
// "vorn-web-agent" first and then read or replace the state files; the shared temporary
// directory itself may be given, as long as nobody else has taken the state files' names there.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace service {

// Creates `path` with every missing parent (mode 0755 under the umask) when nothing is there,
// then refuses it when someone other than this process's effective user (or root) could change
// what it holds: a directory owned by another user, a directory that others may write into
// without the sticky bit, or a symbolic link owned by another user. A link that passes is
// followed, and what it leads to (another link, or the directory) is judged by the same rules. A
// directory its group may write into is the operator's choice and passes. A sticky directory that
// others may write into (/tmp) passes when it is root's or this user's, and then each of
// `fileNames` found in it must be a file of this user's own, not a link. Only the last element is
// judged; the parents are the operator's. Errors name the path and the reason:
//   "mkdir /x/file: not a directory"                         (as when it cannot be made)
//   "state directory /tmp/vwa is owned by uid 65534, not by this service's uid 1000"
//   "state directory /tmp/vwa is writable by others (mode 0777)"
//   "state directory /tmp/vwa is a symbolic link owned by uid 65534, not by this service's uid 1000"
//   "state directory /tmp/vwa links to /srv/x, which is writable by others (mode 0777)"
//   "stat /tmp/vwa: no such file or directory"                (a link that leads nowhere)
//   "state file /tmp/svc.pid in a shared directory (mode 1777) is a symbolic link"
//   "state file /tmp/svc.pid in a shared directory (mode 1777) is owned by uid 65534, not by
//    this service's uid 1000"
[[nodiscard]] core::Status prepareStateDir(const std::string& path, std::span<const std::string_view> fileNames);

}  // namespace service
