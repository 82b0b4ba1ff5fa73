// The opening of a read's files: spread over helper threads when there are enough of them to pay
// for the hand-over, handed to the sink in file-name order, and in batches of a bounded number of
// files, so that a read holds only one batch of opened files at a time and a read whose client
// has gone stops before its next batch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contact/media/read_result.h"
#include "contact/media/read_sink.h"
#include "core/error.h"
#include "core/fan_out.h"

namespace contact::media {

// The failure of a read whose caller has gone: it stops before its next batch of files.
inline constexpr std::string_view kErrAbandoned = "read abandoned: the client has gone";

// How a read spreads its opens: up to `helpers` tasks handed to `spawn` besides the caller, and
// only as many as there are kFilesPerTask files for. A read for which `abandoned` returns true
// stops before its next batch of files.
struct ReadFanOut {
  core::Spawn spawn;
  std::size_t helpers = 0;
  std::function<bool()> abandoned = {};
};

// Below this many files per task, handing opens to other threads costs more than it saves: waking
// a helper takes about as long as opening a few dozen small envelopes, so small reads run alone.
inline constexpr std::size_t kFilesPerTask = 32;
// Files opened together before their results go to the sink: bounds what a read holds at once.
inline constexpr std::size_t kFilesPerBatch = 512;

using OpenedFile = std::variant<ReadEntry, BadEntry>;
using OpenFile = std::function<OpenedFile(const std::string& name)>;

// Opens every one of `names` with `open` (concurrently: it must be safe to call from several
// threads) and hands the results to `sink` in the order of `names`. Fails with the sink's failure
// or kErrAbandoned.
[[nodiscard]] core::Status openInOrder(const std::vector<std::string>& names, const OpenFile& open, ReadSink& sink,
                                       const ReadFanOut& fan);

}  // namespace contact::media
