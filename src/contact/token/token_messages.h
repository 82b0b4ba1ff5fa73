// The texts of the sealed-token errors, quoted exactly; code and tests share them.
// "{}" stands where a value goes; the kWrap* prefixes are followed by the inner error's text.
#pragma once

#include <string_view>

#include "crypto/aes_gcm.h"

namespace contact::token {

inline constexpr std::string_view kErrTokenParts = "token 段数不是 3";
inline constexpr std::string_view kWrapIvBase64 = "iv base64: ";
inline constexpr std::string_view kWrapTagBase64 = "tag base64: ";
inline constexpr std::string_view kWrapCtBase64 = "ct base64: ";
inline constexpr std::string_view kErrIvTagLength = "iv/tag 长度不符（{}/{}）";  // nonce, tag lengths
inline constexpr std::string_view kErrAuthFailed = crypto::kErrAuthFailed;
static_assert(kErrAuthFailed == "cipher: message authentication failed");
inline constexpr std::string_view kWrapAes = "aes: ";
inline constexpr std::string_view kWrapGcm = "gcm: ";

}  // namespace contact::token
