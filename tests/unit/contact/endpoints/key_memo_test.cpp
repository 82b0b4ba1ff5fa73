// The keys kept for reads: one key per password while it is kept, no more than the count, none
// past its age, and a key dropped is let go (its owner, token::LazyKey, wipes it then).
#include "contact/endpoints/key_memo.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contact/token/token.h"
#include "core/clock.h"
#include "support/result_matchers.h"

namespace contact::endpoints {
namespace {

using namespace std::chrono_literals;
using Key = std::shared_ptr<const token::LazyKey>;

// Monotonic time that moves only when the test moves it.
class SteppedClock final : public core::Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return {}; }
  std::chrono::steady_clock::time_point monoNow() const override { return at_; }
  void advance(std::chrono::steady_clock::duration d) { at_ += d; }

 private:
  std::chrono::steady_clock::time_point at_{1h};
};

class KeyMemoTest : public ::testing::Test {
 protected:
  static constexpr KeyMemoLimits kLimits{.keys = 3, .age = 30s};
  SteppedClock clock_;
  KeyMemo memo_{clock_, kLimits};
};

TEST_F(KeyMemoTest, APasswordPresentedAgainSharesItsKey) {
  const Key first = memo_.keyFor("pw");
  EXPECT_EQ(memo_.keyFor("pw"), first);
  EXPECT_EQ(first->password(), "pw");
  for (const char* other : {"p", "PW"}) {
    SCOPED_TRACE(other);
    const Key key = memo_.keyFor(other);
    EXPECT_NE(key, first);
    EXPECT_EQ(key->password(), other);
  }
  // The key kept is the password's key: what it seals opens under a key derived afresh.
  const core::Result<std::string> sealed = token::gcmEncrypt(*memo_.keyFor("pw"), "text");
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(token::gcmDecrypt(token::LazyKey("pw"), *sealed), "text");
}

TEST_F(KeyMemoTest, PastTheCountTheOldestIsDropped) {
  std::vector<std::weak_ptr<const token::LazyKey>> made;
  for (const char* password : {"a", "b", "c"}) made.push_back(memo_.keyFor(password));
  // Just inside the count every one is kept.
  for (const auto& kept : made) EXPECT_FALSE(kept.expired());
  EXPECT_EQ(memo_.keyFor("a"), made[0].lock());

  (void)memo_.keyFor("d");
  EXPECT_TRUE(made[0].expired()) << "the oldest is still held";
  EXPECT_FALSE(made[1].expired());
  EXPECT_FALSE(made[2].expired());
  // Presented again it is made anew, in place of the oldest left.
  EXPECT_EQ(memo_.keyFor("a")->password(), "a");
  EXPECT_TRUE(made[1].expired());
  EXPECT_EQ(memo_.keyFor("c"), made[2].lock());
}

TEST_F(KeyMemoTest, NoneIsKeptPastItsAgeFromTheFirstRead) {
  const std::chrono::steady_clock::time_point start = clock_.monoNow();
  std::weak_ptr<const token::LazyKey> kept = memo_.keyFor("pw");
  clock_.advance(10s);
  (void)memo_.keyFor("later");
  EXPECT_EQ(memo_.dropExpired(), start + kLimits.age);  // when the sweep comes back

  // Presenting it again does not make it younger.
  clock_.advance(kLimits.age - 10s - 1ms);
  EXPECT_EQ(memo_.keyFor("pw"), kept.lock());
  clock_.advance(1ms);
  EXPECT_EQ(memo_.dropExpired(), start + 10s + kLimits.age);
  EXPECT_TRUE(kept.expired());

  // A new key for it then, kept from now.
  const Key again = memo_.keyFor("pw");
  EXPECT_EQ(again->password(), "pw");
  clock_.advance(kLimits.age);
  EXPECT_EQ(memo_.dropExpired(), std::nullopt);
  EXPECT_EQ(again.use_count(), 1) << "the memo still holds a key past its age";
}

// Reads that present one password at the same moment share one key, and so one derivation.
TEST_F(KeyMemoTest, ConcurrentReadsOfOnePasswordShareOneKey) {
  constexpr std::size_t kReads = 8;
  std::vector<Key> keys(kReads);
  {
    std::vector<std::jthread> reads;
    for (Key& key : keys) reads.emplace_back([this, &key] { key = memo_.keyFor("pw"); });
  }
  for (const Key& key : keys) EXPECT_EQ(key, keys.front());
}

}  // namespace
}  // namespace contact::endpoints
