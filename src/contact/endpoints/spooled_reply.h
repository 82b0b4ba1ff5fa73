// A read's reply as the connection sends it after the head: the text of a spooled read, read back
// (and decrypted where it was spooled) piece by piece. The spool file, its key and the room the
// read holds in the server's budgets are given back when the last reply holding it is gone, or
// earlier when another read takes the room back from a reply whose client is not reading it
// (media::HeldReplies): the connection then finds the text gone and ends, the reply cut.
#pragma once

#include <cstdint>
#include <span>

#include "contact/media/held_replies.h"
#include "contact/media/spooled_text.h"
#include "http/reply_file.h"

namespace contact::endpoints {

class SpooledReply final : public http::ReplyFile {
 public:
  // `replies` (may be null) must outlive the reply.
  SpooledReply(media::SpooledText text, media::HeldReplies* replies) : text_(std::move(text), replies) {}

  std::uint64_t size() const override { return text_.size(); }
  core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const override {
    return text_.read(offset, out);
  }

 private:
  media::HeldText text_;
};

}  // namespace contact::endpoints
