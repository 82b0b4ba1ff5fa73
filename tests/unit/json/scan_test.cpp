#include "json/scan.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace json::internal {
namespace {

// The first byte for which stop() holds, one byte at a time: what the word-at-a-time scan must
// find.
template <bool kStopAtHigh, bool kStopAtHtml>
std::size_t firstStopByteByByte(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && !endsPlainRun<kStopAtHigh, kStopAtHtml>(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

template <bool kStopAtHigh, bool kStopAtHtml>
void expectScanAgrees(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  ASSERT_EQ((plainRun<kStopAtHigh, kStopAtHtml>(p, s.size())), (firstStopByteByByte<kStopAtHigh, kStopAtHtml>(s)))
      << "stop at high " << kStopAtHigh << ", at html " << kStopAtHtml;
}

TEST(PlainRunTest, FindsTheFirstStopByteAtEveryPositionForEveryByte) {
  // Every byte value at every position of the first two 16-byte steps, the 8-byte step and the
  // short tail, alone among plain bytes and followed by bytes that make a borrow run on (0x00,
  // 0x20, 0x80), so that a false flag above the true one would show.
  const std::string tails[] = {"", std::string(1, '\0'), " !\"", "\x80\x1f", std::string(9, 'z')};
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 35; ++at) {
      for (const std::string& tail : tails) {
        std::string s(at, 'a');
        s.push_back(static_cast<char>(b));
        s += tail;
        SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at << " tail size " << tail.size());
        expectScanAgrees<true, true>(s);
        expectScanAgrees<true, false>(s);
        expectScanAgrees<false, false>(s);
      }
    }
  }
}

TEST(PlainRunTest, RunsToTheEndWhenNothingStops) {
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string s(n, 'q');
    EXPECT_EQ((plainRun<true, true>(reinterpret_cast<const unsigned char*>(s.data()), n)), n);
  }
}

}  // namespace
}  // namespace json::internal
