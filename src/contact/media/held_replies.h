// The read replies that hold room in the reads' budgets while their clients receive them, so that
// no client that does not read can keep the room from the others. A reply holds its spooled text
// until its connection is done with it, however slowly the client reads; a read that finds both
// budgets spent takes the room back from the reply that has made progress least recently (whose
// client has read nothing for longest), and from the next such one if that is not enough: that
// reply's text is dropped and its connection, finding it gone, ends with the reply cut. A reply
// whose client keeps reading loses its room only when every other reply's client read more
// recently. No rate is asked of anyone: a reader just above any rate would hold the room as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "contact/media/spooled_text.h"
#include "core/error.h"

namespace contact::media {

class HeldReplies;

// A reply's text while it is sent, and the room it holds. Read by one thread at a time; its
// room may be taken back from any other.
class HeldText {
 public:
  // Registered with `replies` (when not null), which must outlive it.
  HeldText(SpooledText text, HeldReplies* replies);
  ~HeldText();
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;

  std::uint64_t size() const { return size_; }
  // SpooledText::read, and progress of the reply. Fails once the room was taken back.
  [[nodiscard]] core::Result<std::size_t> read(std::uint64_t offset, std::span<char> out) const;

 private:
  friend class HeldReplies;
  struct State;  // shared with the registry, which may take the text away

  std::shared_ptr<State> state_;
  HeldReplies* replies_;
  std::uint64_t size_;
};

class HeldReplies {
 public:
  HeldReplies() = default;
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  // Takes the room back from the held reply that made progress least recently. False when no
  // reply holds any.
  bool takeBackOne();

 private:
  friend class HeldText;
  void enter(std::shared_ptr<HeldText::State> state);
  void leave(const HeldText::State& state);
  // Removes the held reply at `at` (order does not matter) and hands it over.
  std::shared_ptr<HeldText::State> takeOut(std::vector<std::shared_ptr<HeldText::State>>::iterator at);

  std::mutex mu_;
  std::vector<std::shared_ptr<HeldText::State>> held_;
};

}  // namespace contact::media
