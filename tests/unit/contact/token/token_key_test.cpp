// The key of a sealed token is PBKDF2-HMAC-SHA-256 with the token salt and iteration count, as
// any other participant computes it, whichever compression engine runs.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "contact/token/token_format.h"
#include "core/text.h"
#include "crypto/pbkdf2.h"

namespace contact::token {
namespace {

TEST(TokenKeyTest, EveryEngineAgreesWithOpenSsl) {
  constexpr std::string_view kPassword = "pool-secret";
  std::array<std::uint8_t, 32> reference{};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                              reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                              static_cast<int>(kIterations), EVP_sha256(), 32, reference.data()),
            1);
  for (const crypto::Sha256Engine engine :
       {crypto::Sha256Engine::kBest, crypto::Sha256Engine::kPortable, crypto::Sha256Engine::kShaNi}) {
    if (!crypto::sha256EngineAvailable(engine)) continue;
    SCOPED_TRACE(static_cast<int>(engine));
    std::array<std::uint8_t, 32> key{};
    crypto::pbkdf2SHA256(engine, kPassword, kSalt, kIterations, key);
    EXPECT_EQ(core::hexLower(key), core::hexLower(reference));
  }
}

}  // namespace
}  // namespace contact::token
