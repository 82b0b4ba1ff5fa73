#include "crypto/sha256.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.h"
#include "crypto/compare.h"
#include "crypto/sha256_block.h"

namespace crypto {
namespace {

TEST(Sha256Test, KnownDigests) {
  // FIPS 180-2 examples: one block, two blocks, and many; 55 and 56 bytes are the last text that
  // fits one block with its padding and the first that needs two.
  const struct {
    std::string text;
    std::string_view hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(sha256Hex(c.text), c.hex);
  }
}

TEST(Sha256Test, TheDerivationsOwnHashAgreesWithTheLibraryAtEveryLengthAroundTheBlocks) {
  // The key derivation hashes a long password and its salt block with its own portable
  // compression: it must give the library's digest at every length, the padding's edges included.
  std::string text;
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    const internal::Words words = internal::finishHash(internal::kInitialState, 0, text);
    Sha256Digest digest{};
    for (std::size_t i = 0; i < words.size(); ++i) internal::storeBigEndian(digest.data() + 4 * i, words[i]);
    EXPECT_EQ(digest, sha256(text));
    text.push_back(static_cast<char>('!' + n % 90));
  }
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
