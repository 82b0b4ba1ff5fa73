/*
 * Walks up from the program's directory, one stat per level, until the marker turns up, a
 * directory is its own parent or the limit is reached.
 */
#include "service/repo_root.h"

#include <sys/stat.h>

#include "core/paths.h"

namespace service {
namespace {

bool hasMarker(const std::string& dir) {
  struct stat st {};
  return ::stat(core::pathJoin({dir, kRepoMarker}).c_str(), &st) == 0;
}

}  // namespace

std::string findRepoRoot(std::string_view programPath) {
  std::string current = core::pathDir(programPath);
  for (int examined = 1;; ++examined) {
    if (hasMarker(current)) return current;
    std::string parent = core::pathDir(current);
    if (parent == current) return current;
    current = std::move(parent);
    // Tested after the step up: at the sixth miss, current already names the next parent.
    if (examined == kRepoSearchDirs) return current;
  }
}

}  // namespace service
