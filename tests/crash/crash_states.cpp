/*
 * Works out which name or file each trace entry affects, then replays one name's operations with
 * some of them dropped and judges what is left. Walk's constructor builds these lists and finds,
 * for each operation, the index of the first sync that makes it durable. At each crash point
 * walkName splits a name's operations into durable and undecided and runs through the subsets of
 * the undecided ones; checkState replays each subset and records violations. Crash point k means
 * that entries 0 to k-1 happened, so an operation is durable there when its sync's index is below
 * k.
 */
#include "crash/crash_states.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace crash {
namespace {

using Kind = TraceOp::Kind;
// Later than every crash point, so an operation without a covering sync stays undecided to the end
// of the trace.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
// Beyond this many undecided operations for one name, 2^n states are too many to walk; no send
// comes near it (it has a handful), and the walk reports it rather than sample.
constexpr std::size_t kMaxUndecided = 20;

// The result is compared as plain text with the path a directory was opened under, so the spelling
// must match: "/a/b" gives "/a", "/a" gives "/" and "b" gives ".".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The name a temporary file "<target>.<random>.tmp" was made for; "" for other names.
std::string targetOf(const std::string& tempPath) {
  if (!endsWith(tempPath, ".tmp")) return {};
  // "x/pc-5.sarn.k3.tmp" first loses ".tmp", then everything from its last dot on, which leaves
  // "x/pc-5.sarn".
  const std::string stem = tempPath.substr(0, tempPath.size() - 4);
  const std::size_t dot = stem.rfind('.');
  return dot == std::string::npos ? std::string() : stem.substr(0, dot);
}

// What one operation does to one name.
struct Effect {
  std::size_t op;
  std::string name;
  FileId value;  // the file the name now holds; -1 when it holds none; for a directory made, -2
  std::size_t durableAt = kNever;
};

// Holds trace, sends and opens by reference, so they must outlive it. walkName keeps pointers into
// effects_, which must not grow once the constructor is done.
class Walk {
 public:
  Walk(const FileTrace& trace, const std::vector<AnsweredSend>& sends, const OpensToItsPacket& opens)
      : ops_(trace.ops()), trace_(trace), sends_(sends), opens_(opens) {
    collectEffects();
    collectWrites();
  }

  CrashReport run() {
    CrashReport report;
    report.crashPoints = ops_.size() + 1;
    std::set<std::string> names;
    for (const Effect& e : effects_) {
      // A temporary name may hold partial data without that being a violation, so only final names
      // are walked.
      if (e.value != -2 && endsWith(e.name, ".sarn")) names.insert(e.name);
    }
    for (const auto& [path, file] : trace_.namesBefore()) names.insert(path);
    // Added even if no operation touched the path: an answered file that never appeared is then
    // reported as lost.
    for (const AnsweredSend& s : sends_) names.insert(s.path);
    for (const std::string& name : names) walkName(name, report);
    return report;
  }

 private:
  // The first sync that ends after operation `i` and covers it.
  std::size_t syncCovering(std::size_t i, const std::function<bool(const TraceOp&)>& syncs) const {
    for (std::size_t j = i + 1; j < ops_.size(); ++j) {
      const TraceOp& s = ops_[j];
      // Drops entries that are not syncs (their coversBefore is 0) and syncs that began too early:
      // one recorded at 7 with coversBefore 4 covers entries 0 to 3, not 4.
      if (s.coversBefore <= i) continue;
      if (s.kind == Kind::kFsSync || syncs(s)) return j;
    }
    return kNever;
  }

  std::size_t dirSyncCovering(std::size_t i, const std::string& dir) const {
    return syncCovering(i, [&](const TraceOp& s) { return s.kind == Kind::kDirSync && s.path == dir; });
  }

  void collectEffects() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const TraceOp& op = ops_[i];
      switch (op.kind) {
        case Kind::kCreate:
        case Kind::kLink: effects_.push_back({i, op.path, op.file}); break;
        case Kind::kRename:
          // A rename changes two entries, possibly in two directories, so each gets its own
          // durableAt from its own parent.
          effects_.push_back({i, op.path, op.file});
          effects_.push_back({i, op.from, -1});
          break;
        case Kind::kUnlink: effects_.push_back({i, op.path, -1}); break;
        case Kind::kMkdir: effects_.push_back({i, op.path, -2}); break;
        default: break;
      }
    }
    for (Effect& e : effects_) e.durableAt = dirSyncCovering(e.op, parentOf(e.name));
  }

  void collectWrites() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const TraceOp& op = ops_[i];
      // Keyed by file, so a later rename does not change the target checkState compares with.
      if (op.kind == Kind::kCreate) target_[op.file] = targetOf(op.path), createdAs_[op.file] = op.path;
      if (op.kind != Kind::kWrite) continue;
      const std::size_t durable =
          syncCovering(i, [&](const TraceOp& s) { return s.kind == Kind::kFileSync && s.file == op.file; });
      writes_[op.file].push_back({i, durable});
    }
  }

  // The content of `file` when the writes in `kept` (trace indices) lasted.
  std::string contentOf(FileId file, const std::function<bool(std::size_t)>& kept) const {
    if (const auto it = trace_.contentBefore().find(file); it != trace_.contentBefore().end()) return it->second;
    std::string out;
    const auto it = writes_.find(file);
    if (it == writes_.end()) return out;
    for (const auto& [i, durable] : it->second) {
      if (!kept(i)) continue;
      const TraceOp& w = ops_[i];
      const std::size_t end = static_cast<std::size_t>(w.offset) + w.data.size();
      // A kept write above a lost one leaves a gap of zero bytes: with bytes 0-3 lost and 4-7
      // kept, the result is 8 bytes long and starts with four zeros.
      if (out.size() < end) out.resize(end, '\0');
      std::copy(w.data.begin(), w.data.end(), out.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
    return out;
  }

  std::string describe(std::size_t i) const {
    const TraceOp& op = ops_[i];
    switch (op.kind) {
      case Kind::kCreate: return "create " + op.path;
      case Kind::kWrite: return fmt::format("write of {} bytes to {}", op.data.size(), createdAs_.at(op.file));
      case Kind::kRename: return "rename " + op.from + " -> " + op.path;
      case Kind::kLink: return "link " + op.from + " -> " + op.path;
      case Kind::kUnlink: return "unlink " + op.path;
      case Kind::kMkdir: return "mkdir " + op.path;
      default: return "?";
    }
  }

  // One relevant operation of a name: its trace index and when it became durable.
  struct Relevant {
    std::size_t op;
    std::size_t durableAt;
  };

  void walkName(const std::string& name, CrashReport& report) {
    std::vector<const Effect*> own;
    std::vector<const Effect*> dirsAbove;
    // Every file the name held at some time, since a subset may leave any of them in place; the
    // writes of all of them therefore count as relevant.
    std::set<FileId> files;
    if (const auto it = trace_.namesBefore().find(name); it != trace_.namesBefore().end()) files.insert(it->second);
    for (const Effect& e : effects_) {
      if (e.name == name && e.value != -2) {
        own.push_back(&e);
        if (e.value >= 0) files.insert(e.value);
      } else if (e.value == -2 && name.starts_with(e.name + "/")) {
        // The slash added to the prefix keeps "/a/b" from passing as a directory above "/a/bc/f".
        dirsAbove.push_back(&e);
      }
    }
    std::vector<Relevant> relevant;
    for (const Effect* e : own) relevant.push_back({e->op, e->durableAt});
    for (const Effect* e : dirsAbove) relevant.push_back({e->op, e->durableAt});
    for (FileId f : files) {
      if (const auto it = writes_.find(f); it != writes_.end()) {
        for (const auto& [i, durable] : it->second) relevant.push_back({i, durable});
      }
    }
    std::vector<std::pair<std::size_t, int>> answeredHere;  // (trace index, send)
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const int send = ops_[i].send;
      // The kind is tested first because other entries carry send -1, which is no index. An
      // answered index must lie within sends_, or at() throws.
      if (ops_[i].kind == Kind::kAnswered && sends_.at(static_cast<std::size_t>(send)).path == name) {
        answeredHere.emplace_back(i, send);
      }
    }

    std::optional<std::tuple<std::size_t, std::size_t, std::size_t>> last;
    std::set<std::string> seenKinds;
    for (std::size_t k = 0; k <= ops_.size(); ++k) {
      std::vector<std::size_t> undecided;
      std::set<std::size_t> durable;
      for (const Relevant& r : relevant) {
        if (r.op >= k) continue;
        // A sync recorded at index 6 has ended only from crash point 7 on; at 6 the operation is
        // still undecided.
        if (r.durableAt < k) {
          durable.insert(r.op);
        } else {
          undecided.push_back(r.op);
        }
      }
      std::vector<int> answered;
      for (const auto& [at, send] : answeredHere) {
        if (at < k) answered.push_back(send);
      }
      // Nothing of this name changed since the last crash point: the same states again.
      const auto signature = std::make_tuple(durable.size(), undecided.size(), answered.size());
      // Counts are enough here: as k grows an operation goes from not done to undecided to durable
      // and never back, so equal counts mean the same operations.
      if (last == signature) continue;
      last = signature;
      if (undecided.size() > kMaxUndecided) {
        // Goes straight to note(), so it appears in found but raises neither states nor
        // violatingStates.
        note(report, seenKinds, {"unbounded", name, k, fmt::format("{} undecided operations", undecided.size())});
        continue;
      }
      // Bit b tells whether undecided[b] lasted. Three undecided operations give 8 masks; mask 5
      // (binary 101) keeps the first and third and loses the second.
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << undecided.size()); ++mask) {
        std::set<std::size_t> lasted = durable;
        std::vector<std::size_t> lost;
        for (std::size_t b = 0; b < undecided.size(); ++b) {
          if ((mask >> b) & 1U) {
            lasted.insert(undecided[b]);
          } else {
            lost.push_back(undecided[b]);
          }
        }
        ++report.states;
        checkState(name, k, own, dirsAbove, lasted, lost, answered, report, seenKinds);
      }
    }
  }

  void checkState(const std::string& name, std::size_t k, const std::vector<const Effect*>& own,
                  const std::vector<const Effect*>& dirsAbove, const std::set<std::size_t>& lasted,
                  const std::vector<std::size_t>& lost, const std::vector<int>& answered, CrashReport& report,
                  std::set<std::string>& seenKinds) {
    const auto did = [&](std::size_t op) { return lasted.contains(op); };
    bool reachable = true;
    for (const Effect* d : dirsAbove) reachable = reachable && did(d->op);
    FileId holds = -1;
    if (const auto it = trace_.namesBefore().find(name); it != trace_.namesBefore().end()) holds = it->second;
    // own is in trace order, so the last effect that lasted decides: if file 3 was linked here and
    // then unlinked, losing only the unlink leaves 3.
    for (const Effect* e : own) {
      if (did(e->op)) holds = e->value;
    }
    // An entry, even a synced one, is out of reach when the making of a directory above it was
    // lost.
    if (!reachable) holds = -1;

    std::string lostText;
    for (std::size_t i : lost) lostText += (lostText.empty() ? "" : "; ") + describe(i);
    const auto violation = [&](std::string kind, std::string what) {
      // Counted even when note() drops the violation as a repeat, so this number can be far above
      // found.size().
      ++report.violatingStates;
      note(report, seenKinds, {std::move(kind), name, k, what + (lostText.empty() ? "" : " (lost: " + lostText + ")")});
    };

    // A name that held a file before is judged by file id alone: it must still hold that same
    // file.
    if (const auto it = trace_.namesBefore().find(name); it != trace_.namesBefore().end()) {
      if (holds == -1) violation("lost", "a file that was there before is gone");
      if (holds >= 0 && holds != it->second) violation("replaced", "a file that was there before was replaced");
      return;
    }
    std::string content;
    if (holds >= 0) {
      content = contentOf(holds, did);
      const std::string whole = contentOf(holds, [](std::size_t) { return true; });
      // Compares bytes, not lengths, because a gap of zeros can have the full length; the message
      // then shows two equal counts.
      if (content != whole) {
        violation("partial", fmt::format("holds {} of the {} bytes written", content.size(), whole.size()));
        return;
      }
      if (target_[holds] != name) {
        violation("foreign", "holds the file written for " + target_[holds]);
        return;
      }
    }
    // An absent file is a violation only if a send naming it was answered before the cut;
    // otherwise this loop has nothing to check.
    for (int send : answered) {
      if (holds == -1) {
        violation("lost", fmt::format("send {} was answered, its file is gone", send));
      } else if (!opensCache(holds, content, send)) {
        violation("unopenable", fmt::format("send {} was answered, its file does not open to its packet", send));
      }
    }
  }

  // The key can leave out the content: checkState gets here only when it equals the whole file, so
  // it is the same in each state, and the costly opening runs once per file and send.
  bool opensCache(FileId file, const std::string& content, int send) {
    const auto key = std::make_pair(file, send);
    if (const auto it = opened_.find(key); it != opened_.end()) return it->second;
    return opened_[key] = opens_(content, send);
  }

  // seenKinds belongs to one walkName call, which limits found to one violation of each kind per
  // name.
  static void note(CrashReport& report, std::set<std::string>& seenKinds, Violation v) {
    if (!seenKinds.insert(v.kind).second) return;
    report.found.push_back(std::move(v));
  }

  // A copy taken once; the trace indices used throughout the class refer to it.
  const std::vector<TraceOp> ops_;
  const FileTrace& trace_;
  const std::vector<AnsweredSend>& sends_;
  const OpensToItsPacket& opens_;
  std::vector<Effect> effects_;
  std::map<FileId, std::vector<std::pair<std::size_t, std::size_t>>> writes_;  // (op, durable at)
  std::map<FileId, std::string> target_;
  std::map<FileId, std::string> createdAs_;
  std::map<std::pair<FileId, int>, bool> opened_;
};

}  // namespace

std::string CrashReport::summary() const {
  std::string out = fmt::format("{} crash points, {} states of a name checked, {} violating, {} found", crashPoints,
                                states, violatingStates, found.size());
  for (const Violation& v : found) {
    out += fmt::format("\n  {} {} at crash point {}: {}", v.kind, v.path, v.crashPoint, v.detail);
  }
  return out;
}

CrashReport checkCrashStates(const FileTrace& trace, const std::vector<AnsweredSend>& sends,
                             const OpensToItsPacket& opens) {
  return Walk(trace, sends, opens).run();
}

}  // namespace crash
