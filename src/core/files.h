// Whole-file reads and writes, directory creation, and the replace-by-rename write that other
// processes rely on: a reader never sees a partly written file under its final name.
//
// Error texts name the operation and the path, then the system's reason in lower case:
// "open /x/y: permission denied", "mkdir /x: not a directory".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

enum class Replace { kAllowed, kNever };
enum class WriteOutcome { kWritten, kNameTaken };

// Writes `data` to a fresh temporary file beside `path` (created exclusively, mode 0644, named
// "<path>.<random>.tmp"), syncs it, renames it to `path` and syncs the directory.
// With Replace::kNever an existing `path` is never replaced: the result is kNameTaken and nothing
// is left behind. On failure the temporary file is removed when possible and `path` is untouched,
// except when only the final sync of the directory fails: then the file is in place but its
// durability is not known, and the error says "fsync <dir>: ...".
// The directory of `path` must exist; it is not created.
[[nodiscard]] Result<WriteOutcome> atomicWrite(const std::string& path, std::string_view data,
                                               Replace replace);

// Reads the whole file. Errors: "open <path>: <reason>", "read <path>: <reason>".
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Creates `path` and every missing parent with mode 0755; an existing directory is no failure.
// Error: "mkdir <path>: <reason>".
[[nodiscard]] Status createDirectories(const std::string& path);

// "<op> <path>: <reason>" for the current errno value `err`.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace core
