#include "contact/media/read_spool.h"

#include <utility>

#include "contact/media/media_messages.h"

namespace contact::media {

ReadSpool::ReadSpool(const SpoolPlace& place) : place_(place) {}

core::Status ReadSpool::add(ReadEntry entry) {
  if (entries_.any) entries_.buffer.push_back(',');
  encodeEntryTo(entries_.buffer, entry);
  entries_.any = true;
  ++count_;
  return added(entries_);
}

core::Status ReadSpool::add(BadEntry bad) {
  if (bad_.any) bad_.buffer.push_back(',');
  encodeBadEntryTo(bad_.buffer, bad);
  bad_.any = true;
  return added(bad_);
}

core::Status ReadSpool::added(List& list) {
  if (outOfRoom_) return core::fail(std::string(kErrNoRoom));
  if (list.buffer.size() < kSpoolPieceBytes) return core::ok();
  return store(list);
}

core::Status ReadSpool::store(List& list) {
  // Room that replies hold while nobody reads them is taken back for this read, one reply at a
  // time, but not for a read that could not fit the budgets even if they were all its own.
  const std::uint64_t piece = list.buffer.size();
  while (!placed(list)) {
    if (place_.replies == nullptr || stored_ + piece > place_.disk.total() + place_.memory.total() ||
        !place_.replies->takeBackOne()) {
      outOfRoom_ = true;
      return core::fail(std::string(kErrNoRoom));
    }
  }
  stored_ += piece;
  return core::ok();
}

bool ReadSpool::placed(List& list) {
  if (onDisk(list)) return true;
  core::BudgetShare share(place_.memory);
  if (!share.grow(list.buffer.size())) return false;
  list.text.hold(std::move(share));
  list.text.append(std::exchange(list.buffer, {}));
  return true;
}

bool ReadSpool::onDisk(List& list) {
  place_.disk.refresh();
  if (!file_ && !noFile_) {
    core::Result<std::unique_ptr<SpoolFile>> made = SpoolFile::create(place_.dir, place_.disk, place_.write);
    if (made) {
      file_ = std::move(*made);
    } else {
      noFile_ = true;  // a read-only or missing temporary directory: memory it is
    }
  }
  if (!file_) return false;
  std::uint64_t at = 0;
  switch (file_->append(list.buffer, at)) {
    case SpoolFile::Appended::kWritten:
      list.text.append(file_, at, list.buffer.size());
      list.buffer.clear();
      return true;
    case SpoolFile::Appended::kNoBudget: return false;  // other reads may give room back: the next piece tries again
    case SpoolFile::Appended::kFailed: noFile_ = true; return false;
  }
  return false;
}

SpooledRead ReadSpool::finish() {
  // A read that spools at all spools its last pieces too, so that a reply held by a slow client
  // holds no more memory than a small one; they stay in memory (not counted) if the file refuses.
  for (List* list : {&bad_, &entries_}) {
    std::uint64_t at = 0;
    if (file_ && !list->buffer.empty() && file_->append(list->buffer, at) == SpoolFile::Appended::kWritten) {
      list->text.append(file_, at, list->buffer.size());
      list->buffer.clear();
    }
    list->text.append(std::exchange(list->buffer, {}));
  }
  file_.reset();  // the lists hold it as long as they need it
  return SpooledRead{std::move(bad_.text), std::move(entries_.text), count_};
}

}  // namespace contact::media
