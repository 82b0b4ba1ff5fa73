// Whole-file reads and writes, directory creation, and the replace-by-rename write that other
// processes rely on: a reader never sees a partly written file under its final name.
//
// Error texts name the operation and the path, then the system's reason in lower case:
// "open /x/y: permission denied", "mkdir /x: not a directory".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files_calls.h"
#include "core/files_durable_directories.h"

namespace core {

enum class Replace { kAllowed, kNever };
enum class WriteOutcome { kWritten, kNameTaken };
// kSynced: the data is synced before the rename and the directory after it, so the file survives
// a crash once the call returns. kUnsynced: the replace stays atomic for readers, but nothing is
// forced to disk (files that are rewritten often and matter only while the process runs).
enum class Durability { kSynced, kUnsynced };

// Writes `data` to a fresh temporary file beside `path` (created exclusively with mode argument
// 0644, so the umask applies, named "<path>.<random>.tmp") and renames it to `path`.
// With Replace::kNever an existing `path` is never replaced: the result is kNameTaken and nothing
// is left behind. On failure the temporary file is removed when possible and `path` is untouched,
// with one exception: under kSynced the directory is synced after the rename (syncName: or,
// when it cannot be opened or cannot sync a directory, the file system holding the file), and
// when that fails the call fails; under kNever the file is then taken back (syncNewName), and
// where that is not possible the failure names it. Under Replace::kAllowed the file stays.
// The directory of `path` must exist; it is not created. The directory synced is pathDir(path),
// found lexically, so `path` should be clean (as pathJoin makes it): a ".." after a symbolic link
// would name another directory than the one the rename wrote into.
// With `dirs`, its file calls are used; without, the real calls.
[[nodiscard]] Result<WriteOutcome> atomicWrite(const std::string& path, std::string_view data, Replace replace,
                                               Durability durability = Durability::kSynced,
                                               DurableDirectories* dirs = nullptr);

// For a file that describes the running process and is rewritten often: replaces `path` as
// atomicWrite does (Replace::kAllowed, Durability::kUnsynced) where its directory takes new files.
// Where the directory refuses the temporary file (EACCES, EPERM: one locked after the file was
// made), the file itself is rewritten instead, if it is a regular file with one link, owned by this
// process's effective user or by root, and may be written: it is opened without following a link
// and never created, written from offset 0, then cut to the new length, so a reader never finds it
// empty, though while it is written the new bytes may stand before the rest of the old ones.
// Errors: those of atomicWrite, or "open <path>: <reason>", "write <path>: not a regular file",
// "write <path>: has <n> links", "write <path>: owned by uid <n>", "write <path>: <reason>",
// "truncate <path>: <reason>".
[[nodiscard]] Status replaceOrRewrite(const std::string& path, std::string_view data);

// Moves `from` to `to` unless `to` exists; false when the name is taken (then `from` stays).
// Where the file system has no rename that refuses to replace (EINVAL, EPERM, ENOSYS,
// EOPNOTSUPP), takes the name with a hard link and removes `from`. A link that fails with EEXIST
// although it was made (a network file system that lost the reply of the first try and answers
// the retry) is told by the link count of `from` and the identity of `to`, so the message is not
// sent again under the next name. Where hard links are missing too, checks that `to` is free and
// renames: a writer of another process could then take the name in between. Errors:
// "rename <from>: <reason>", "link <from>: <reason>".
[[nodiscard]] Result<bool> placeWithoutReplacing(const std::string& from, const std::string& to,
                                                 FileCalls& calls = systemFileCalls());

// Reads the whole of `path`, which must be a regular file of at most `maxBytes` bytes once opened
// (opened without blocking, so a FIFO or a device never stalls the caller, and without following a
// symbolic link in its last component, which counts as not a regular file). The kind and the size
// are judged before any byte is read. Errors: "open <path>: <reason>", "read <path>: <reason>",
// "read <path>: not a regular file", "read <path>: larger than <maxBytes> bytes".
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path, std::uint64_t maxBytes);

// A new file in the directory `dir` that has no name (O_TMPFILE, or where the file system lacks it,
// a file made with mkstemp and unlinked at once), open for reading and writing, mode 0600. It
// disappears when its last descriptor is closed; the caller owns the descriptor.
// Error: "open <dir>: <reason>".
[[nodiscard]] Result<int> openUnnamedTemporary(const std::string& dir);

// The bytes an unprivileged process may still write to the file system holding `dir` (statvfs).
// Error: "statfs <dir>: <reason>".
[[nodiscard]] Result<std::uint64_t> freeSpace(const std::string& dir);

// Reads the whole file. Errors: "open <path>: <reason>", "read <path>: <reason>".
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Creates `path` and every missing parent with mode argument 0755 (the umask applies); an existing directory is no
// failure. Error: "mkdir <path>: <reason>".
[[nodiscard]] Status createDirectories(const std::string& path);

// The walk behind both createDirectories: every directory on the way to `path`, from the top (so
// the first entry in the way is the one named), made through `calls` where missing. `each` learns
// of every directory on the way once it stands, and whether it was made just now (here, or by
// another process between the query and the mkdir). A directory that another node of a shared
// volume is making at the same moment is no failure: where mkdir answers EEXIST but a status query
// does not see the entry yet, or answers ESTALE, EIO or ENODATA (its parent still being made),
// the directory is looked at again, with pauses growing from 1 ms, for 2 s in all (through `calls`,
// sleep included).
// Errors: "mkdir <path>: <reason>"; "mkdir <path>: not a directory" when an entry of another kind
// is in the way; "mkdir <path>: file exists, but stat: <reason>" when the entry cannot be queried,
// ending in " (looked again for 2000 ms)" when it never showed.
[[nodiscard]] Status makeDirectoryPath(const std::string& path, FileCalls& calls,
                                       const std::function<void(const std::string& dir, bool made)>& each);

// "<op> <path>: <reason>" for the current errno value `err`.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace core
