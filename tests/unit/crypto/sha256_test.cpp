#include "crypto/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "crypto/compare.h"
#include "crypto/hmac.h"

namespace crypto {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231 test cases 2 (short key) and 6 (key longer than a block, hashed first).
TEST(HmacSha256Test, Rfc4231Vectors) {
  EXPECT_EQ(core::hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(core::hexLower(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmacSha256("", "").size(), kSha256Bytes);
}

TEST(EqualConstantTimeTest, ComparesContentsAndLengths) {
  EXPECT_TRUE(equalConstantTime("", ""));
  EXPECT_TRUE(equalConstantTime("secret", "secret"));
  EXPECT_FALSE(equalConstantTime("secret", "secreT"));
  EXPECT_FALSE(equalConstantTime("secret", "secret "));
  EXPECT_FALSE(equalConstantTime("", "x"));
}

}  // namespace
}  // namespace crypto
