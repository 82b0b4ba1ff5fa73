// The temporary file of one read: an unnamed file that holds what the read opened, encrypted under
// a key made for this file alone (crypto::Aes256Ctr), so that nothing opened under a password
// reaches a disk in the clear, not even when the kernel writes the file back. The key lives only
// in this object and is wiped with it; the file disappears when its descriptor is closed, and the
// bytes it took from the spool budget are given back then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/byte_budget.h"
#include "core/error.h"
#include "crypto/aes_ctr.h"

namespace contact::media {

// The write call a spool uses, like pwrite(2) (tests substitute a failing one). Null: pwrite.
using SpoolWrite = ssize_t (*)(int fd, const void* data, std::size_t n, off_t offset);

class SpoolFile {
 public:
  // An unnamed file in `dir` (core::openUnnamedTemporary) whose bytes are taken from `budget`.
  // Fails when none can be made there.
  [[nodiscard]] static core::Result<std::unique_ptr<SpoolFile>> create(const std::string& dir, core::ByteBudget& budget,
                                                                       SpoolWrite write = nullptr);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  enum class Appended { kWritten, kNoBudget, kFailed };
  // Encrypts `bytes` and writes them at the file's end; `at` is where they start. kNoBudget: the
  // budget has not that much left; kFailed: the write failed (a full disk, an I/O error), and the
  // file takes nothing more. Either way nothing was added and the caller keeps its bytes.
  Appended append(std::string_view bytes, std::uint64_t& at);

  // Reads and decrypts `out.size()` bytes from `offset`, which lie within what was appended.
  [[nodiscard]] core::Status read(std::uint64_t offset, std::span<char> out) const;

 private:
  SpoolFile(int fd, std::string dir, core::ByteBudget& budget, SpoolWrite write);

  int fd_;
  std::string dir_;
  core::BudgetShare share_;
  SpoolWrite write_;
  crypto::Aes256Ctr cipher_;
  std::uint64_t end_ = 0;
  bool failed_ = false;
};

}  // namespace contact::media
