#include "crypto/aes_ctr.h"

#include <string>

#include <gtest/gtest.h>

#include "support/result_matchers.h"

namespace crypto {
namespace {

// The key stream is addressed by byte offset: a text encrypted in pieces of any size, each at its
// own offset, is the text encrypted in one call, and applying the stream again gives it back.
TEST(Aes256CtrTest, PiecesAtTheirOffsetsMatchOneCallAndDecrypt) {
  std::string plain(1 << 20, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / 251);
  const Aes256Ctr cipher;

  std::string whole = plain;
  ASSERT_THAT(cipher.apply(0, whole), IsOk());
  EXPECT_NE(whole, plain);

  std::string pieces = plain;
  // Pieces that start and end inside counter blocks, and one far past the first 2^8 and 2^16 blocks.
  for (std::size_t at = 0, n = 1; at < pieces.size(); at += n, n = n * 3 % 70001 + 1) {
    n = std::min(n, pieces.size() - at);
    ASSERT_THAT(cipher.apply(at, std::span<char>(pieces).subspan(at, n)), IsOk());
  }
  EXPECT_EQ(pieces, whole);

  ASSERT_THAT(cipher.apply(0, whole), IsOk());
  EXPECT_EQ(whole, plain);
}

// Each cipher has a key of its own: the same text comes out differently.
TEST(Aes256CtrTest, EachCipherHasItsOwnKey) {
  std::string a(64, 'x'), b(64, 'x');
  ASSERT_THAT(Aes256Ctr().apply(0, a), IsOk());
  ASSERT_THAT(Aes256Ctr().apply(0, b), IsOk());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace crypto
