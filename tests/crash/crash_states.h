// The states a power cut could leave after a recorded trace, and what must hold in each of them.
//
// The model is the strict one: a file's data lasts only through a sync of that file (or of its
// whole file system); an entry made, renamed, linked or removed in a directory lasts only through
// a sync of that directory; a directory made lasts only through a sync of its parent. Every
// operation not yet covered by such a sync at the crash point may have lasted or not, each
// independently of the others.
//
// Every subset of those operations is a possible state. What a name holds in a state depends only
// on the operations on its own entry, on the making of the directories above it and on the writes
// of the files placed under it, so the states are walked name by name: every subset of that
// name's operations, at every crash point. That is every subset of the whole trace, seen one name
// at a time, without multiplying the names' subsets together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crash/file_trace.h"

namespace crash {

// A send answered in the trace (TraceOp::kAnswered with this index into the list): the path of the
// file its reply names.
struct AnsweredSend {
  std::string path;
};

struct Violation {
  std::string kind;  // "lost", "partial", "foreign", "replaced", "unopenable", "unbounded"
  std::string path;
  std::size_t crashPoint = 0;  // the number of trace entries before the cut
  std::string detail;          // the operations lost in the first state that showed it
};

struct CrashReport {
  std::size_t crashPoints = 0;
  std::uint64_t states = 0;      // (name, subset) pairs checked over all crash points
  std::vector<Violation> found;  // the first state of each kind of violation per path
  std::uint64_t violatingStates = 0;
  std::string summary() const;
};

// Whether `content`, the whole file a send wrote, opens to the packet of send number `send`.
using OpensToItsPacket = std::function<bool(const std::string& content, int send)>;

// Walks every crash point of `trace` and every state at it.
CrashReport checkCrashStates(const FileTrace& trace, const std::vector<AnsweredSend>& sends,
                             const OpensToItsPacket& opens);

}  // namespace crash
