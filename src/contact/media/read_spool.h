// A read's result as it is built, for reads of any number of files. Entries and bad entries are
// encoded as they come; a read whose encoding stays small keeps it in memory, and one that grows
// past kSpoolPieceBytes of either list moves it, a piece at a time, to a spool file (SpoolFile:
// unnamed, encrypted under a key of its own), so that the reply's large parts are never held in
// memory. The spool files of all reads share a budget of disk room; a piece that the budget or
// the disk refuses (no temporary directory, a full disk, an I/O error) stays in memory instead,
// within a budget of memory shared by all reads. A read that neither can take takes room back
// from the replies that hold it while their clients do not read (HeldReplies), and fails with
// kErrNoRoom only when none is left to take back from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "contact/media/held_replies.h"
#include "contact/media/read_sink.h"
#include "contact/media/spool_file.h"
#include "contact/media/spooled_text.h"
#include "core/byte_budget.h"

namespace contact::media {

// A list's encoding is moved out of the read's buffer in pieces of this size: below it a read
// never touches the disk, and above it the read holds no more than this per list in its buffers.
inline constexpr std::size_t kSpoolPieceBytes = 256 * 1024;

// Where reads spool: the directory, the budgets all reads of a server share, the write call, and
// the replies that hold room in the budgets while they are sent.
struct SpoolPlace {
  std::string dir;
  core::ByteBudget& disk;    // bytes of spool files; refreshed before a read spools
  core::ByteBudget& memory;  // bytes of pieces that stayed in memory because the disk refused them
  SpoolWrite write = nullptr;
  HeldReplies* replies = nullptr;  // null: no room is taken back
};

// The encoded lists, comma separated, as the read left them.
struct SpooledRead {
  SpooledText bad;
  SpooledText entries;
  std::int64_t count = 0;
};

class ReadSpool final : public ReadSink {
 public:
  // `place` must outlive the spool and what it hands over.
  explicit ReadSpool(const SpoolPlace& place);
  ReadSpool(const ReadSpool&) = delete;
  ReadSpool& operator=(const ReadSpool&) = delete;

  // Fail with kErrNoRoom when a piece fits neither budget, even with room taken back (and then
  // every later add fails).
  core::Status add(ReadEntry entry) override;
  core::Status add(BadEntry bad) override;

  // Whether the read failed for want of room rather than of its files.
  bool outOfRoom() const { return outOfRoom_; }

  // Hands the lists over with what is still buffered; the spool is spent.
  [[nodiscard]] SpooledRead finish();

 private:
  struct List {
    std::string buffer;
    SpooledText text;
    bool any = false;
  };
  core::Status added(List& list);
  core::Status store(List& list);
  // Moves the list's buffer to the spool file, else to memory; false when neither has room.
  bool placed(List& list);
  bool onDisk(List& list);

  const SpoolPlace& place_;
  std::shared_ptr<SpoolFile> file_;
  bool noFile_ = false;  // no file could be made, or it failed: the rest stays in memory
  bool outOfRoom_ = false;
  std::uint64_t stored_ = 0;  // bytes of the pieces this read placed on disk or in memory
  List bad_;
  List entries_;
  std::int64_t count_ = 0;
};

}  // namespace contact::media
