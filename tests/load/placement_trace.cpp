/*
 * Runs strace around a process and turns its output into counts of how ".sarn" files got their
 * names and what was synced to disk. placementTraceCommand gives the command line, and
 * readPlacementTrace must later get the same prefix to find the files strace wrote. Each line is
 * matched by regular expression and added to one PlacementTrace, whose two text methods sum up the
 * counts for a report.
 */
#include "load/placement_trace.h"

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "load/scratch_file_system.h"

namespace load {

namespace {

namespace fs = std::filesystem;

// "renameat2(AT_FDCWD</x>, "/a/b.tmp", AT_FDCWD</x>, "/a/b.sarn", RENAME_NOREPLACE) = 0", with the
// thread id first when strace writes one file per thread it is left out.
const std::regex kCall(R"re(^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:\s+(E[A-Z0-9]+))?)re");
// Steps over escaped characters, so a \" inside a name does not end it. The capture leaves out the
// outer quotes but keeps the escapes as strace wrote them.
const std::regex kQuoted(R"re("((?:[^"\\]|\\.)*)")re");
const std::regex kFdPath(R"re(^\d+<(.*)>$)re");

// Keeps argument order: for a rename or link the first entry is the source and the last the
// destination. Directory descriptors are not quoted and so do not appear.
std::vector<std::string> quotedArgs(const std::string& args) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(args.begin(), args.end(), kQuoted), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Relies on strace's -y, which prints a descriptor as 7</data/x.tmp>; that gives "/data/x.tmp".
// Anything else gives an empty string.
std::string fdPath(const std::string& args) {
  std::smatch m;
  const std::string first = args.substr(0, args.find(", "));
  return std::regex_match(first, m, kFdPath) ? m[1].str() : std::string();
}

void readOne(const fs::path& file, PlacementTrace& t) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Lines that are not a completed call with a numeric result are skipped.
    if (!std::regex_search(line, m, kCall)) continue;
    const std::string call = m[1], args = m[2], err = m[4];
    const bool ok = m[3] == "0";
    if (call == "renameat2" || call == "link" || call == "linkat" || call == "rename") {
      const std::vector<std::string> paths = quotedArgs(args);
      if (paths.empty() || !paths.back().ends_with(".sarn")) continue;  // the state files
      if (ok) {
        if (call == "renameat2") {
          ++t.renameNoReplace;
        } else if (call == "rename") {
          ++t.lastResort;
        } else {
          ++t.hardLink;
        }
      } else if (err == "EEXIST") {
        ++t.nameTaken;
      } else {
        // Keys pair the call with its error, such as "renameat2 EINVAL".
        ++t.unsupported[fmt::format("{} {}", call, err)];
      }
    } else if (call == "fsync" || call == "fdatasync") {
      const std::string path = fdPath(args);
      // The path's ending decides between file and directory; every other path is counted as a
      // directory.
      if (path.ends_with(".tmp") || path.ends_with(".sarn")) {
        ++t.fileSyncs;
      } else if (ok) {
        ++t.directorySyncs;
      } else {
        ++t.directorySyncErrors[err];
      }
    } else if (call == "newfstatat" || call == "lstat") {
      // A send looks at a name before it places a file there, and passes over a taken one.
      const std::vector<std::string> paths = quotedArgs(args);
      // Only a successful lookup means the name exists; a failed one is the normal case and counts
      // nothing.
      if (ok && !paths.empty() && paths.front().ends_with(".sarn")) ++t.nameTaken;
    } else if (call == "syncfs") {
      ++t.fileSystemSyncs;
    }
  }
}

}  // namespace

// readOne depends on these options: -ff with -o writes one file per thread, named prefix.<id>, and
// -y adds the descriptor paths. A call missing from the trace= list would never be counted.
std::vector<std::string> placementTraceCommand(const fs::path& prefix) {
  std::string strace = runCommand("command -v strace").output;
  while (!strace.empty() && strace.back() == '\n') strace.pop_back();
  return {strace,
          "-f",
          "-ff",
          "-qq",
          "--seccomp-bpf",
          "-y",
          "-s",
          "4096",
          "-o",
          prefix.string(),
          "-e",
          "trace=renameat2,link,linkat,rename,fsync,fdatasync,syncfs,newfstatat,lstat"};
}

bool placementTracerAvailable() { return runCommand("strace -V >/dev/null 2>&1").status == 0; }

PlacementTrace readPlacementTrace(const fs::path& prefix) {
  PlacementTrace t;
  std::error_code ec;
  // The dot keeps other prefixes out: for "run" it accepts "run.101" but not "run2.101".
  const std::string stem = prefix.filename().string() + ".";
  for (const auto& e : fs::directory_iterator(prefix.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(stem)) readOne(e.path(), t);
  }
  return t;
}

// Lists each way that succeeded at least once, as in "rename without replace (3), hard link (1)",
// then any refused calls.
std::string PlacementTrace::method() const {
  std::vector<std::string> ways;
  if (renameNoReplace > 0) ways.push_back(fmt::format("rename without replace ({})", renameNoReplace));
  if (hardLink > 0) ways.push_back(fmt::format("hard link ({})", hardLink));
  if (lastResort > 0) ways.push_back(fmt::format("last resort: check, then rename ({})", lastResort));
  std::string text = ways.empty() ? std::string("none seen") : ways.front();
  for (std::size_t i = 1; i < ways.size(); ++i) text += ", " + ways[i];
  if (!unsupported.empty()) {
    std::string refused;
    for (const auto& [what, n] : unsupported) refused += fmt::format("{}{} ×{}", refused.empty() ? "" : ", ", what, n);
    text += "; refused as unsupported: " + refused;
  }
  return text;
}

// A single error is enough to report "fails", even if other directory syncs worked. Two EINVAL
// errors, no success and two syncfs calls give "fails (EINVAL ×2; 0 succeeded), the file system
// synced instead (syncfs ×2)".
std::string PlacementTrace::directorySync() const {
  if (directorySyncErrors.empty()) {
    return directorySyncs > 0 ? fmt::format("works ({} directory fsyncs)", directorySyncs) : std::string("none seen");
  }
  std::string errors;
  for (const auto& [err, n] : directorySyncErrors)
    errors += fmt::format("{}{} ×{}", errors.empty() ? "" : ", ", err, n);
  const std::string instead = fileSystemSyncs > 0
                                  ? fmt::format(", the file system synced instead (syncfs ×{})", fileSystemSyncs)
                                  : std::string(", nothing synced in its place");
  return fmt::format("fails ({}; {} succeeded){}", errors, directorySyncs, instead);
}

}  // namespace load
