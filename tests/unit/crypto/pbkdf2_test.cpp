/*
 * Holds the PBKDF2-HMAC-SHA256 code to OpenSSL's results for each hash engine, then to a published
 * vector and to degenerate arguments. The comparison crosses passwords, salts, iteration counts
 * and key lengths; derive runs the chosen engine and reference runs OpenSSL on the same inputs. An
 * engine that the processor cannot run is skipped.
 */
#include "crypto/pbkdf2.h"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.h"

namespace crypto {
namespace {

using namespace std::string_view_literals;

// Passes explicit lengths, so zero bytes inside a password count. The check is an EXPECT because
// gtest's ASSERT macros need a function returning void.
std::string reference(std::string_view password, std::string_view salt, int iter, int keyLen) {
  std::string out(static_cast<std::size_t>(keyLen), '\0');
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iter,
                              EVP_sha256(), keyLen, reinterpret_cast<unsigned char*>(out.data())),
            1);
  return out;
}

// The engine overload fills the caller's buffer, so the size of the string decides how many key
// bytes are derived.
std::string derive(Sha256Engine engine, std::string_view password, std::string_view salt, std::int64_t iter,
                   std::size_t keyLen) {
  std::string out(keyLen, '\0');
  pbkdf2SHA256(engine, password, salt, iter, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

const std::string kLongPassword(100, 'p');  // longer than a block: HMAC hashes it first

// The last view points into kLongPassword, which must therefore stay defined above: globals in one
// source file that need run-time initialisation are set up from top to bottom.
const std::string_view kPasswords[] = {
    ""sv,
    "password"sv,
    "密码 with ünïcode"sv,
    "\0zero\0bytes"sv,
    "0123456789012345678901234567890123456789012345678901234567890123"sv,   // exactly one block
    "01234567890123456789012345678901234567890123456789012345678901234"sv,  // one byte more
    kLongPassword,
};

// Salt lengths around the padding boundaries of the first HMAC block (salt + 4 counter bytes), and
// the salt of the sealed tokens.
const std::string kSalts[] = {"",
                              "salt",
                              "kq-zed-lumo-fnar-v7",
                              std::string(51, 's'),
                              std::string(52, 's'),
                              std::string(55, 's'),
                              std::string(60, 's'),
                              std::string(130, 's')};

class Pbkdf2EngineTest : public testing::TestWithParam<Sha256Engine> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the engine is not called on a
    // processor without it.
    if (!sha256EngineAvailable(GetParam())) GTEST_SKIP() << "this processor lacks the SHA extensions";
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Pbkdf2EngineTest,
                         testing::Values(Sha256Engine::kBest, Sha256Engine::kPortable, Sha256Engine::kShaNi),
                         [](const auto& info) {
                           // gtest builds test names from these strings, so they must be unique
                           // and made of letters, digits or underscores.
                           switch (info.param) {
                             case Sha256Engine::kBest: return "Best";
                             case Sha256Engine::kPortable: return "Portable";
                             case Sha256Engine::kShaNi: return "ShaNi";
                           }
                           return "Unknown";
                         });

TEST_P(Pbkdf2EngineTest, AgreesWithOpenSsl) {
  for (const std::string_view password : kPasswords) {
    // SHA-256 padding takes at least 9 bytes of a 64-byte block. A salt of 51 bytes plus the 4
    // counter bytes makes 55 and just fits; 52 makes 56 and spills into another block.
    for (const std::string& salt : kSalts) {
      for (const int iter : {1, 2, 1000}) {
        // Each derived block is 32 bytes: 1 cuts the first short, 33 needs a second for a single
        // byte, and 100 takes three whole blocks and 4 bytes of a fourth.
        for (const int keyLen : {1, 32, 33, 64, 100}) {
          SCOPED_TRACE(testing::Message() << "password " << core::quote(password) << " salt length " << salt.size()
                                          << " iter " << iter << " keyLen " << keyLen);
          // An ASSERT stops at the first mismatch; otherwise one broken engine could report up to
          // 840 failures.
          ASSERT_EQ(core::hexLower(derive(GetParam(), password, salt, iter, keyLen)),
                    core::hexLower(reference(password, salt, iter, keyLen)));
        }
      }
    }
  }
}

// RFC 7914 section 11: PBKDF2-HMAC-SHA256 (P="passwd", S="salt", c=1, dkLen=64).
TEST(Pbkdf2Test, PublishedVector) {
  EXPECT_EQ(core::hexLower(pbkdf2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Pbkdf2Test, DegenerateArguments) {
  // A key length of zero or less gives an empty key, and an iteration count of 0 is treated as 1.
  EXPECT_EQ(pbkdf2SHA256("p", "s", 5, 0), "");
  EXPECT_EQ(pbkdf2SHA256("p", "s", 5, -3), "");
  EXPECT_EQ(pbkdf2SHA256("p", "s", 0, 32), pbkdf2SHA256("p", "s", 1, 32));
}

}  // namespace
}  // namespace crypto
