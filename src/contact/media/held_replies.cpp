#include "contact/media/held_replies.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace contact::media {

namespace {
using Clock = std::chrono::steady_clock;
// Never reaches a client: its connection ends on it, the reply cut.
constexpr std::string_view kTakenBack = "the reply's room was taken back for another read";
Clock::rep ticksNow() { return Clock::now().time_since_epoch().count(); }
}  // namespace

struct HeldText::State {
  explicit State(SpooledText t) : text(std::move(t)) {}

  std::mutex mu;
  SpooledText text;        // guarded by mu
  bool takenBack = false;  // guarded by mu
  // When the reply was made, or last read from: the connection reads the next piece once the
  // client has taken the one before.
  std::atomic<Clock::rep> progressAt{ticksNow()};
};

HeldText::HeldText(SpooledText text, HeldReplies* replies)
    : state_(std::make_shared<State>(std::move(text))), replies_(replies), size_(state_->text.size()) {
  if (replies_ != nullptr) replies_->enter(state_);
}

HeldText::~HeldText() {
  if (replies_ != nullptr) replies_->leave(*state_);
}

core::Result<std::size_t> HeldText::read(std::uint64_t offset, std::span<char> out) const {
  const std::scoped_lock lock(state_->mu);
  if (state_->takenBack) return core::fail(std::string(kTakenBack));
  state_->progressAt.store(ticksNow(), std::memory_order_relaxed);
  return state_->text.read(offset, out);
}

bool HeldReplies::takeBackOne() {
  std::shared_ptr<HeldText::State> oldest;
  {
    const std::scoped_lock lock(mu_);
    if (held_.empty()) return false;
    const auto at = std::min_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
      return a->progressAt.load(std::memory_order_relaxed) < b->progressAt.load(std::memory_order_relaxed);
    });
    oldest = takeOut(at);
  }
  SpooledText dropped;
  {
    const std::scoped_lock lock(oldest->mu);
    oldest->takenBack = true;
    dropped = std::exchange(oldest->text, {});
  }
  return true;  // `dropped` gives its spool file and memory back here, outside the locks
}

void HeldReplies::enter(std::shared_ptr<HeldText::State> state) {
  const std::scoped_lock lock(mu_);
  held_.push_back(std::move(state));
}

void HeldReplies::leave(const HeldText::State& state) {
  const std::scoped_lock lock(mu_);
  const auto at = std::find_if(held_.begin(), held_.end(), [&state](const auto& s) { return s.get() == &state; });
  if (at != held_.end()) (void)takeOut(at);  // else its room was taken back
}

std::shared_ptr<HeldText::State> HeldReplies::takeOut(std::vector<std::shared_ptr<HeldText::State>>::iterator at) {
  std::iter_swap(at, std::prev(held_.end()));
  std::shared_ptr<HeldText::State> out = std::move(held_.back());
  held_.pop_back();
  return out;
}

}  // namespace contact::media
