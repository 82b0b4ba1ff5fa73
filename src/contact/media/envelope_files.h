// Listing the envelope files of a medium's directory, and reading one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace contact::media {

// The largest envelope file a read opens: about twice the largest envelope a send can write.
inline constexpr std::uint64_t kMaxEnvelopeFileBytes = std::uint64_t{16} << 20;

// The names (without directory) of the entries of `dir` that are not themselves directories and
// end in ".sarn" (exact bytes), in ascending byte order, so "pc-10.sarn" comes before
// "pc-9.sarn". A symbolic link counts by its own kind. A directory that does not exist lists as
// empty; any other failure is returned: "open <dir>: <reason>", "read <dir>: <reason>".
[[nodiscard]] core::Result<std::vector<std::string>> envelopeFiles(std::string_view dir);

// The whole content of the envelope file at `path`: a regular file of at most
// kMaxEnvelopeFileBytes, judged before it is read (core::readRegularFile and its errors).
[[nodiscard]] core::Result<std::string> readEnvelopeFile(const std::string& path);

}  // namespace contact::media
