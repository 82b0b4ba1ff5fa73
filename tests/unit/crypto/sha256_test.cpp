#include "crypto/sha256.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.h"
#include "crypto/compare.h"

namespace crypto {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class Sha256EngineTest : public testing::TestWithParam<Sha256Engine> {
 protected:
  void SetUp() override {
    if (!sha256EngineAvailable(GetParam())) GTEST_SKIP() << "this processor lacks the SHA extensions";
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha256EngineTest,
                         testing::Values(Sha256Engine::kBest, Sha256Engine::kPortable, Sha256Engine::kShaNi),
                         [](const testing::TestParamInfo<Sha256Engine>& info) {
                           switch (info.param) {
                             case Sha256Engine::kBest: return "Best";
                             case Sha256Engine::kPortable: return "Portable";
                             case Sha256Engine::kShaNi: return "ShaNi";
                           }
                           return "Unknown";
                         });

TEST_P(Sha256EngineTest, KnownDigests) {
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
    EXPECT_EQ(core::hexLower(sha256(GetParam(), c.text)), c.hex);
  }
}

TEST_P(Sha256EngineTest, AgreesWithTheLibraryAtEveryLengthAroundTheBlocks) {
  // sha256() takes the library's way for long texts and this one for short ones: both must give
  // the same digest at every length, the padding's edges included.
  std::string text;
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(sha256(GetParam(), text), sha256(text));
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
