// Where a read of either medium puts what each file became, one file at a time in file-name
// order, so that a read of any number of files need not hold them all.
#pragma once

#include "contact/media/read_result.h"
#include "core/error.h"

namespace contact::media {

class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // A file that opened, or one that did not. A failure ends the read with that failure.
  [[nodiscard]] virtual core::Status add(ReadEntry entry) = 0;
  [[nodiscard]] virtual core::Status add(BadEntry bad) = 0;
};

// Keeps everything in memory, as a ReadResult.
class ReadCollector final : public ReadSink {
 public:
  core::Status add(ReadEntry entry) override;
  core::Status add(BadEntry bad) override;

  ReadResult result;
};

}  // namespace contact::media
