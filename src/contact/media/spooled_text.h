// A text kept in pieces, each either in memory or in a stretch of a read's spool file (encrypted
// there, decrypted as it is read back): the encoding of a read's entries, and the reply built
// around them, without holding the whole in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "contact/media/spool_file.h"
#include "core/byte_budget.h"
#include "core/error.h"

namespace contact::media {

class SpooledText {
 public:
  void append(std::string text);
  // `size` bytes of `file` from `offset`, as SpoolFile::append placed them.
  void append(std::shared_ptr<const SpoolFile> file, std::uint64_t offset, std::uint64_t size);
  void append(SpooledText&& other);
  // Memory held for the text's memory pieces, given back with the text.
  void hold(core::BudgetShare share);

  std::uint64_t size() const { return size_; }
  // Whether every piece is in memory and none of it is held against a budget: such a text is
  // small enough to go out as a plain reply body.
  bool plainMemory() const;
  // The whole text, when it is all in memory (plainMemory() or not).
  std::string takeMemory() &&;

  // Fills `out` with the bytes from `offset` on, as many as fit and remain; 0 only at the end.
  [[nodiscard]] core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const;

 private:
  struct InFile {
    std::shared_ptr<const SpoolFile> file;
    std::uint64_t offset;
    std::uint64_t size;
  };
  using Piece = std::variant<std::string, InFile>;
  static std::uint64_t sizeOf(const Piece& piece);

  std::vector<Piece> pieces_;
  std::vector<std::uint64_t> starts_;  // where each piece begins in the text
  std::uint64_t size_ = 0;
  std::vector<core::BudgetShare> held_;
};

}  // namespace contact::media
