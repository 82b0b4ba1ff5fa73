// A read's result as it is built, for reads of any number of files: bad entries stay in memory
// (they are few and small), entries are encoded as they come and appended to an unnamed temporary
// file, so that the reply's largest part is never held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contact/media/read_sink.h"

namespace contact::media {

// The encoded entries, comma separated, as a read left them: in an open file (fd >= 0, owned
// here until released) or, when no temporary file could be made, in memory.
class SpooledEntries {
 public:
  SpooledEntries(int fd, std::uint64_t size, std::string inMemory);
  SpooledEntries(SpooledEntries&& other) noexcept;
  SpooledEntries& operator=(SpooledEntries&&) = delete;
  ~SpooledEntries();

  bool inFile() const { return fd_ >= 0; }
  // The file's descriptor, positioned anywhere; the caller owns it afterwards.
  int releaseFd();
  std::uint64_t size() const { return size_; }
  std::string& inMemory() { return inMemory_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::string inMemory_;
};

class ReadSpool final : public ReadSink {
 public:
  // Entries go to an unnamed file in `tempDir` (core::openUnnamedTemporary), or stay in memory
  // when none can be made there.
  explicit ReadSpool(const std::string& tempDir);
  ~ReadSpool() override;
  ReadSpool(const ReadSpool&) = delete;
  ReadSpool& operator=(const ReadSpool&) = delete;

  // Fails when the temporary file cannot take more: "write <tempDir>: <reason>".
  core::Status add(ReadEntry entry) override;
  core::Status add(BadEntry bad) override;

  const std::vector<BadEntry>& bad() const { return bad_; }
  std::int64_t count() const { return count_; }

  // Writes out what is still buffered and hands the entries over; the spool is spent.
  [[nodiscard]] core::Result<SpooledEntries> finish();

 private:
  core::Status flush();

  std::string tempDir_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::string buffer_;
  std::vector<BadEntry> bad_;
  std::int64_t count_ = 0;
};

}  // namespace contact::media
