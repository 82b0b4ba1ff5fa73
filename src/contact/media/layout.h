// Where the media keep their files: the pool's messages root with its inbox, outbox and archive,
// and the quaestor root's events directory. Paths are plain texts joined with core::pathJoin and
// cleaned lexically ("a/./b/" -> "a/b"), so relative roots stay relative unless stated otherwise.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files_durable_directories.h"

namespace contact::media {

// The messages root of `poolRoot`: `poolRoot` itself when its last element (trailing separators
// ignored) is "messages", else <poolRoot>/pool/messages; made absolute against the working
// directory when possible. Creates it and then "inbox", "outbox" and "archive" in it (mode 0755,
// parents included, existing directories are fine); the first failure is returned as it is
// ("mkdir <path>: <reason>") and the directories after it are not attempted. With `dirs` (sends),
// every directory on the way is durable on return (DurableDirectories::createDirectories).
[[nodiscard]] core::Result<std::string> messagesRoot(std::string_view poolRoot,
                                                     core::DurableDirectories* dirs = nullptr);

// <quaestorRoot>/events, not made absolute.
std::string eventsDir(std::string_view quaestorRoot);

}  // namespace contact::media
