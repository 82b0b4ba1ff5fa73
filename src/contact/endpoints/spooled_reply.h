// A read's reply as the connection sends it after the head: the text of a spooled read, read back
// (and decrypted where it was spooled) piece by piece. The spool file, its key and the room the
// read holds in the server's budgets are given back when the last reply holding it is gone.
#pragma once

#include <cstdint>
#include <span>

#include "contact/media/spooled_text.h"
#include "http/reply_file.h"

namespace contact::endpoints {

class SpooledReply final : public http::ReplyFile {
 public:
  explicit SpooledReply(media::SpooledText text) : text_(std::move(text)) {}

  std::uint64_t size() const override { return text_.size(); }
  core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const override {
    return text_.read(offset, out);
  }

 private:
  media::SpooledText text_;
};

}  // namespace contact::endpoints
