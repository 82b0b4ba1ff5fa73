// The repository root: the directory of the program, or the nearest of its five ancestors, that
// holds an entry named "keld.mod". It gives the contact channel its default directories.
#pragma once

#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kRepoMarker = "keld.mod";
// The program's directory and at most five ancestors are searched.
inline constexpr int kRepoSearchDirs = 6;

// Starts at the directory part of `programPath` (the first process argument, as invoked; "."
// when it has none) and walks up lexically. The first directory holding the marker (any kind of
// entry; an entry that cannot be queried counts as absent) is the root. Without a marker the
// search ends on a root or on "." (whose parent is itself), or else on the sixth ancestor,
// which is returned without being searched.
std::string findRepoRoot(std::string_view programPath);

}  // namespace service
