/*
 * Checks AES-256-GCM against published vectors in both directions, then checks that altered or
 * wrongly sized input is refused. The vectors are kept as hex; unhex and keyFrom turn them into
 * bytes on the way in, and hexLower turns results back for comparison. Later tests pick vectors by
 * index, so the order of the table matters. The one-shot functions take a key on each call, while
 * the cipher object is created for one direction and set up before it seals.
 */
#include "crypto/aes_gcm.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "support/result_matchers.h"

namespace crypto {
namespace {

// Reads two digits at a time, so "530f" gives the bytes 0x53 and 0x0f. An odd last digit is
// dropped silently, and std::stoi throws on a pair that does not start with a number.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The text must hold at least 2 * kKeyBytes digits: taking first<kKeyBytes>() of a shorter span is
// undefined, not an error.
Key keyFrom(std::string_view hex) {
  const std::string bytes = unhex(hex);
  return Key(std::span<const std::uint8_t, kKeyBytes>(core::asBytes(bytes).first<kKeyBytes>()));
}

struct GcmVector {
  std::string_view name;
  std::string_view key, nonce, plaintext, ciphertext, tag;
};

// AES-256 vectors without additional data from the GCM submission to NIST (test cases 13 to 15).
constexpr GcmVector kVectors[] = {
    {"case 13: empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15: four blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Aes256GcmTest, NistVectors) {
  for (const GcmVector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Key key = keyFrom(v.key);
    const std::string nonce = unhex(v.nonce), plain = unhex(v.plaintext);
    const core::Result<Sealed> sealed = aes256GcmSeal(key, core::asBytes(nonce), core::asBytes(plain));
    ASSERT_THAT(sealed, IsOk());
    EXPECT_EQ(core::hexLower(sealed->ciphertext), v.ciphertext);
    EXPECT_EQ(core::hexLower(sealed->tag), v.tag);
    // Opening starts from the published ciphertext and tag, not from what was just sealed, so a
    // mistake shared by both directions cannot cancel itself out.
    const std::string ct = unhex(v.ciphertext), tag = unhex(v.tag);
    EXPECT_THAT(aes256GcmOpen(key, core::asBytes(nonce), core::asBytes(ct), core::asBytes(tag)),
                testing::Optional(plain));
  }
}

TEST(Aes256GcmTest, AnyChangeFailsAuthenticationWithoutPlaintext) {
  // This vector has a ciphertext to damage; the first one has none, and flip would index past its
  // end.
  const GcmVector& v = kVectors[2];
  const Key key = keyFrom(v.key);
  const std::string nonce = unhex(v.nonce), ct = unhex(v.ciphertext), tag = unhex(v.tag);
  const auto open = [&](std::string n, std::string c, std::string t) {
    return aes256GcmOpen(key, core::asBytes(n), core::asBytes(c), core::asBytes(t));
  };
  // Takes its string by value, so the originals stay intact and each check below differs from the
  // valid input in one place only. The index must be inside the string; 15 is the last byte of the
  // 16-byte tag.
  const auto flip = [](std::string s, std::size_t i) {
    s[i] ^= 0x01;
    return s;
  };
  EXPECT_THAT(open(flip(nonce, 0), ct, tag), HasErrorText(std::string(kErrAuthFailed)));
  EXPECT_THAT(open(nonce, flip(ct, ct.size() - 1), tag), HasErrorText(std::string(kErrAuthFailed)));
  EXPECT_THAT(open(nonce, ct, flip(tag, 15)), HasErrorText(std::string(kErrAuthFailed)));
  EXPECT_THAT(open(nonce, ct.substr(1), tag), HasErrorText(std::string(kErrAuthFailed)));
  const Key other = keyFrom("0000000000000000000000000000000000000000000000000000000000000000");
  EXPECT_THAT(aes256GcmOpen(other, core::asBytes(nonce), core::asBytes(ct), core::asBytes(tag)),
              HasErrorText(std::string(kErrAuthFailed)));
}

TEST(Aes256GcmTest, RefusesWrongNonceAndTagSizes) {
  const Key key = keyFrom(kVectors[0].key);
  // One byte short of the 12-byte nonce and the 16-byte tag. Each call below shortens one argument
  // and gives any other its full size.
  const std::string shortNonce(11, '\0'), nonce(12, '\0'), shortTag(15, '\0');
  EXPECT_FALSE(aes256GcmSeal(key, core::asBytes(shortNonce), {}).has_value());
  EXPECT_FALSE(aes256GcmOpen(key, core::asBytes(shortNonce), {}, core::asBytes(std::string(16, '\0'))).has_value());
  EXPECT_FALSE(aes256GcmOpen(key, core::asBytes(nonce), {}, core::asBytes(shortTag)).has_value());
}

TEST(Aes256GcmTest, OneCipherSealsUnderSeveralNonces) {
  const Key key = keyFrom(kVectors[2].key);
  core::Result<Aes256Gcm> gcm = Aes256Gcm::create(key, Aes256Gcm::Direction::kSeal);
  ASSERT_THAT(gcm, IsOk());
  // Done once, after creation and before the first seal; both seals below share it.
  ASSERT_THAT(gcm->setUpGcm(), IsOk());
  const std::string nonce = unhex(kVectors[2].nonce), zeros(12, '\0'), plain = unhex(kVectors[2].plaintext);
  const core::Result<Sealed> a = gcm->seal(core::asBytes(zeros), core::asBytes(plain));
  // The published nonce goes second on purpose: its tag matches the vector only if nothing from
  // the first seal carries over.
  const core::Result<Sealed> b = gcm->seal(core::asBytes(nonce), core::asBytes(plain));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(core::hexLower(b->tag), kVectors[2].tag);
}

}  // namespace
}  // namespace crypto
