/*
 * Checks that sealing a text under a password gives a three-part Base64 token, and that opening it
 * returns the text or one precise error. Tokens made by gcmEncrypt go back to gcmDecrypt, while
 * hand-built ones cover the format checks that come before authentication. The tamper tests share
 * one sealed token, made once for the suite and copied before it is altered, so a failure there
 * comes from the change. LazyKey carries the password and may serve one call, several in turn, or
 * several threads at once.
 */
#include "contact/token/token.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/token/token_format.h"
#include "contact/token/token_messages.h"
#include "core/base64.h"
#include "core/text.h"
#include "support/result_matchers.h"

namespace contact::token {
namespace {

using testing::Optional;
using testing::StartsWith;

constexpr std::string_view kPassword = "pool-secret";

std::string s(std::string_view v) { return std::string(v); }
// Takes the sizes as named parameters because make_format_args binds to lvalues in newer fmt
// releases.
std::string ivTag(std::size_t iv, std::size_t tag) {
  return fmt::vformat(kErrIvTagLength, fmt::make_format_args(iv, tag));
}

class TokenSizeTest : public testing::TestWithParam<std::size_t> {};
// Lengths 0 to 3 cover an empty ciphertext and the three Base64 remainders; 1 << 20 is a mebibyte.
INSTANTIATE_TEST_SUITE_P(Plaintext, TokenSizeTest, testing::Values(0u, 1u, 2u, 3u, 16u, 4096u, 1u << 20),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_P(TokenSizeTest, SealsToTheWireFormAndOpens) {
  std::string plain(GetParam(), '\0');
  // Steps of 7 visit all 256 byte values before repeating, since 7 and 256 share no factor, so the
  // two longest inputs hold zero bytes and bytes above 127 too.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 3);
  const core::Result<std::string> token = gcmEncrypt(LazyKey(kPassword), plain);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->size(), tokenLength(plain.size()));
  const std::vector<std::string_view> parts = core::splitAll(*token, kTokenSeparator);
  ASSERT_EQ(parts.size(), kTokenParts);
  EXPECT_EQ(parts[0].size(), kNonceB64Chars);
  EXPECT_EQ(parts[1].size(), kTagB64Chars);
  EXPECT_TRUE(parts[1].ends_with("=="));
  // Padded Base64 rounds up to whole groups of three bytes: 16 bytes give 4 * (18 / 3) = 24
  // characters and 0 bytes give none.
  EXPECT_EQ(parts[2].size(), 4 * ((plain.size() + 2) / 3));
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), *token), Optional(plain));
}

TEST(TokenTest, EachSealUsesAFreshNonce) {
  const core::Result<std::string> a = gcmEncrypt(LazyKey(kPassword), "same");
  const core::Result<std::string> b = gcmEncrypt(LazyKey(kPassword), "same");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // The first kNonceB64Chars characters are the whole nonce part, so equal prefixes would mean a
  // reused nonce, which breaks GCM under one key.
  EXPECT_NE(a->substr(0, kNonceB64Chars), b->substr(0, kNonceB64Chars));
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), *a), Optional(s("same")));
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), *b), Optional(s("same")));
}

// The sends of a process share one key: every seal through it still takes a nonce of its own,
// and what it seals opens under the password alone.
TEST(TokenTest, SealsThroughALazyKeyWithAFreshNonceEach) {
  const LazyKey key(kPassword);
  const core::Result<std::string> a = gcmEncrypt(key, "same");
  const core::Result<std::string> b = gcmEncrypt(key, "same");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(a->substr(0, kNonceB64Chars), b->substr(0, kNonceB64Chars));
  // One token is opened with a new key object and the other with the object that sealed it, so the
  // result depends on the password and not on the instance.
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), *a), Optional(s("same")));
  EXPECT_THAT(gcmDecrypt(key, *b), Optional(s("same")));
  EXPECT_THAT(gcmDecrypt(LazyKey("another password"), *b), HasErrorText(s(kErrAuthFailed)));
}

TEST(TokenTest, EmptyPasswordIsAPassword) {
  const core::Result<std::string> token = gcmEncrypt(LazyKey(""), "under the empty password");
  ASSERT_THAT(token, IsOk());
  EXPECT_THAT(gcmDecrypt(LazyKey(""), *token), Optional(s("under the empty password")));
  // A single space must not open it, which shows that blanks are not trimmed down to the empty
  // password.
  EXPECT_THAT(gcmDecrypt(LazyKey(" "), *token), HasErrorText(s(kErrAuthFailed)));
}

// A row fills exactly one of want and wantPrefix, and the test picks its check by whether want is
// empty.
struct MalformedCase {
  std::string_view name;
  std::string token;
  std::string want;        // the whole message, or
  std::string wantPrefix;  // a prefix followed by the Base64 reader's own text
};

// A nonce and a tag of the right sizes, so that each row fails at the step it names.
const std::string kNonce = core::base64Encode(std::string(12, 'n'));
// Sixteen bytes encode to 22 data characters and two of padding, so substr(0, 22) in the table
// cuts off just the padding. Both constants must stay above kMalformed, whose initialisers read
// them.
const std::string kTag = core::base64Encode(std::string(16, 't'));

// In the order of the checks: part count, each part's Base64 (first bad part wins), sizes.
const MalformedCase kMalformed[] = {
    {"empty", "", s(kErrTokenParts), ""},
    {"no colon", "abcd", s(kErrTokenParts), ""},
    {"one colon", kNonce + ":" + kTag, s(kErrTokenParts), ""},
    {"three colons", kNonce + ":" + kTag + ":AAAA:", s(kErrTokenParts), ""},
    {"three colons before bad Base64", "-:-:-:-", s(kErrTokenParts), ""},
    {"url-safe nonce", "-AAAAAAAAAAAAAAA:" + kTag + ":", "", s(kWrapIvBase64)},
    {"nonce without padding", "AAAAAAAAAAAAAAA:" + kTag + ":", "", s(kWrapIvBase64)},
    {"bad nonce before bad tag", "AAA A:_:", "", s(kWrapIvBase64)},
    {"tag without its padding", kNonce + ":" + kTag.substr(0, 22) + ":", "", s(kWrapTagBase64)},
    {"url-safe tag", kNonce + ":_" + kTag.substr(1) + ":", "", s(kWrapTagBase64)},
    {"tag with a space", kNonce + ": " + kTag + ":", "", s(kWrapTagBase64)},
    {"ciphertext with a space", kNonce + ":" + kTag + ":AA AA", "", s(kWrapCtBase64)},
    {"ciphertext with a tab", kNonce + ":" + kTag + ":AAAA\t", "", s(kWrapCtBase64)},
    {"all parts empty", "::", ivTag(0, 0), ""},
    {"16-byte nonce", core::base64Encode(std::string(16, 'n')) + ":" + kTag + ":", ivTag(16, 16), ""},
    {"15-byte tag", kNonce + ":" + core::base64Encode(std::string(15, 't')) + ":AAAA", ivTag(12, 15), ""},
    {"forged tag", kNonce + ":" + kTag + ":AAAA", s(kErrAuthFailed), ""},
};

// The message tells at which step a token was refused: "::" has three parts that decode to
// nothing, so it passes the first two checks and fails on sizes 0 and 0.
TEST(TokenTest, MalformedTokensFailAtTheirStep) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    const core::Result<std::string> r = gcmDecrypt(LazyKey(kPassword), c.token);
    if (!c.want.empty()) {
      EXPECT_THAT(r, HasErrorText(c.want));
    } else {
      EXPECT_THAT(r, HasErrorText(StartsWith(c.wantPrefix)));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().cause(), nullptr);  // the Base64 error stays attached
      EXPECT_GT(r.error().text().size(), c.wantPrefix.size());
    }
  }
}

// One sealed token shared by the tests below; each changes one thing and reopens.
class TokenTamperTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::Result<std::string> t = gcmEncrypt(LazyKey(kPassword), "a packet worth protecting");
    ASSERT_THAT(t, IsOk());
    sealed_ = new std::string(*std::move(t));
  }
  static void TearDownTestSuite() {
    delete sealed_;
    sealed_ = nullptr;
  }

  // Replaces one character of a part with another from the alphabet: the part stays valid Base64
  // of the same length, and at index 0 the decoded bytes change.
  static std::string changeChar(std::string token, std::size_t part, std::size_t index) {
    std::size_t at = 0;
    // Steps past one separator per earlier part. With a 16-character nonce and a 24-character tag,
    // part 1 starts at 17 and part 2 at 42.
    for (std::size_t p = 0; p < part; ++p) at = token.find(kTokenSeparator, at) + 1;
    char& c = token[at + index];
    c = c == 'A' ? 'B' : 'A';
    return token;
  }

  static const std::string& token() { return *sealed_; }
  static std::string* sealed_;
};
std::string* TokenTamperTest::sealed_ = nullptr;

TEST_F(TokenTamperTest, OpensUnchanged) {
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), token()), Optional(s("a packet worth protecting")));
}

TEST_F(TokenTamperTest, ChangedNonceTagOrCiphertextFailsAuthentication) {
  for (std::size_t part = 0; part < kTokenParts; ++part) {
    SCOPED_TRACE(part);
    const std::string changed = changeChar(token(), part, 0);
    // An unchanged length, together with valid Base64, means the format checks pass and the
    // failure has to come from authentication.
    ASSERT_EQ(changed.size(), token().size());
    EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), changed), HasErrorText(s(kErrAuthFailed)));
  }
}

TEST_F(TokenTamperTest, WrongOrEmptyPasswordFailsAuthentication) {
  EXPECT_THAT(gcmDecrypt(LazyKey("pool-secreT"), token()), HasErrorText(s(kErrAuthFailed)));
  EXPECT_THAT(gcmDecrypt(LazyKey(""), token()), HasErrorText(s(kErrAuthFailed)));
}

TEST_F(TokenTamperTest, LineBreaksInsidePartsAreSkipped) {
  std::string broken = token();
  // Inserts from the back so that the offsets of the later insertions still hold. The 25-byte text
  // makes a 36-character ciphertext, so four characters from the end is well inside it.
  broken.insert(broken.size() - 4, "\r\n");      // inside the ciphertext
  broken.insert(kNonceB64Chars + 1 + 10, "\n");  // inside the tag
  broken.insert(3, "\r\n");                      // inside the nonce
  EXPECT_THAT(gcmDecrypt(LazyKey(kPassword), broken), Optional(s("a packet worth protecting")));
}

TEST_F(TokenTamperTest, LazyKeyIsSharedAcrossThreads) {
  const LazyKey key(kPassword);
  EXPECT_EQ(key.password(), kPassword);
  std::vector<std::jthread> threads;
  // Starts with an error in each slot, so a thread that never stored its result would be noticed.
  // The vector is not resized after this, and each thread writes only its own element, so no lock
  // is needed.
  std::vector<core::Result<std::string>> results(8, core::Result<std::string>(std::unexpected(core::Error("not run"))));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&key, &results, i] { results[i] = gcmDecrypt(key, token()); });
  // Destroying the jthreads joins them, which must happen before the results are read.
  threads.clear();
  for (const core::Result<std::string>& r : results) EXPECT_THAT(r, Optional(s("a packet worth protecting")));
  // A malformed token fails with its own message before any key is needed.
  EXPECT_THAT(gcmDecrypt(key, "::"), HasErrorText(ivTag(0, 0)));
  EXPECT_THAT(gcmDecrypt(key, changeChar(token(), 1, 0)), HasErrorText(s(kErrAuthFailed)));
}

TEST_F(TokenTamperTest, LazyKeyOfAnotherPasswordFailsAuthentication) {
  const LazyKey key("");
  EXPECT_THAT(gcmDecrypt(key, token()), HasErrorText(s(kErrAuthFailed)));
  EXPECT_THAT(gcmDecrypt(key, token()), HasErrorText(s(kErrAuthFailed)));
}

}  // namespace
}  // namespace contact::token
