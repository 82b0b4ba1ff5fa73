// How the service placed its envelope files, seen from outside: the service runs under
// strace, which writes one file per thread of the calls that take a name (renameat2, link,
// rename) and that sync (fsync, fdatasync, syncfs), with descriptors shown as paths. Read back,
// the trace tells which way each ".sarn" name was taken (a rename that refuses to replace, a hard
// link, or the last resort of a check and a plain rename), with which error each way the file
// system refused was refused, and whether the directory syncs worked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace load {

// strace (its full path) and its arguments, to be followed by the program and its arguments. The files are
// `prefix`.<thread id>.
std::vector<std::string> placementTraceCommand(const std::filesystem::path& prefix);

// strace is there to run.
bool placementTracerAvailable();

struct PlacementTrace {
  std::size_t renameNoReplace = 0;  // ".sarn" names taken by renameat2(RENAME_NOREPLACE)
  std::size_t hardLink = 0;         // by link()
  std::size_t lastResort = 0;       // by a plain rename()
  std::size_t nameTaken = 0;        // names found taken: by a look before placing, or refused with EEXIST
  // Refusals of a way as such (the file system lacks it), by call and error name: "renameat2 EINVAL".
  std::map<std::string, std::size_t> unsupported;
  std::size_t directorySyncs = 0;                          // fsync of a directory that succeeded
  std::map<std::string, std::size_t> directorySyncErrors;  // by error name
  std::size_t fileSystemSyncs = 0;                         // syncfs calls (the fallback)
  std::size_t fileSyncs = 0;                               // fsync or fdatasync of a temporary file

  std::size_t placements() const { return renameNoReplace + hardLink + lastResort; }
  // "rename without replace", "hard link (renameat2: EINVAL)", ... as the matrix row says it.
  std::string method() const;
  // "works (N of N)", or the errors and what stood in.
  std::string directorySync() const;
};

// Reads every file `prefix`.* (the calls of the service's threads).
PlacementTrace readPlacementTrace(const std::filesystem::path& prefix);

}  // namespace load
