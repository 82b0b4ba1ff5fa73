#include "contact/media/spooled_text.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace contact::media {

std::uint64_t SpooledText::sizeOf(const Piece& piece) {
  if (const auto* text = std::get_if<std::string>(&piece)) return text->size();
  return std::get<InFile>(piece).size;
}

void SpooledText::append(std::string text) {
  if (text.empty()) return;
  starts_.push_back(size_);
  size_ += text.size();
  pieces_.emplace_back(std::move(text));
}

void SpooledText::append(std::shared_ptr<const SpoolFile> file, std::uint64_t offset, std::uint64_t size) {
  if (size == 0) return;
  starts_.push_back(size_);
  size_ += size;
  pieces_.emplace_back(InFile{std::move(file), offset, size});
}

void SpooledText::append(SpooledText&& other) {
  for (Piece& piece : other.pieces_) {
    starts_.push_back(size_);
    size_ += sizeOf(piece);
    pieces_.push_back(std::move(piece));
  }
  std::move(other.held_.begin(), other.held_.end(), std::back_inserter(held_));
  other = SpooledText();
}

void SpooledText::hold(core::BudgetShare share) { held_.push_back(std::move(share)); }

bool SpooledText::plainMemory() const {
  return held_.empty() && std::all_of(pieces_.begin(), pieces_.end(),
                                      [](const Piece& p) { return std::holds_alternative<std::string>(p); });
}

std::string SpooledText::takeMemory() && {
  std::string out;
  if (pieces_.size() == 1) {
    out = std::move(std::get<std::string>(pieces_.front()));
  } else {
    out.reserve(size_);
    for (const Piece& p : pieces_) out += std::get<std::string>(p);
  }
  *this = SpooledText();
  return out;
}

core::Result<std::size_t> SpooledText::read(std::uint64_t offset, std::span<char> out) const {
  if (offset >= size_) return 0;
  // The piece that holds `offset`: the last one that starts at or before it.
  auto i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  std::size_t done = 0;
  for (; i < pieces_.size() && done < out.size(); ++i) {
    const std::uint64_t within = offset + done - starts_[i];
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeOf(pieces_[i]) - within, out.size() - done));
    if (const auto* text = std::get_if<std::string>(&pieces_[i])) {
      std::memcpy(out.data() + done, text->data() + within, n);
    } else {
      const InFile& f = std::get<InFile>(pieces_[i]);
      if (core::Status read = f.file->read(f.offset + within, out.subspan(done, n)); !read) {
        return std::unexpected(std::move(read).error());
      }
    }
    done += n;
  }
  return done;
}

}  // namespace contact::media
