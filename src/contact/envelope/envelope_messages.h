// The texts of the envelope errors, quoted exactly; code and tests share them.
// "{}" stands where a value goes; the kWrap* prefixes are followed by the inner error's text.
#pragma once

#include <string_view>

namespace contact::envelope {

// sealEnvelope
inline constexpr std::string_view kErrNeedPassword = "aes-256-gcm 需要 --pool-password";
inline constexpr std::string_view kErrSealUnknownAlg = "未知 alg {}（已知：none / aes-256-gcm）";  // quoted alg

// openEnvelope, in the order of its checks
inline constexpr std::string_view kWrapEnvelopeJson = "JSON 解析失败: ";
inline constexpr std::string_view kErrEnvelopeVersion = "不支持的信封版本 v={}";
inline constexpr std::string_view kWrapCtBase64 = "ct base64 解码失败: ";
inline constexpr std::string_view kWrapGcmOpen = "aes-256-gcm 解密失败: ";
inline constexpr std::string_view kErrOpenUnknownAlg = "不支持的 alg={}（已知：none / aes-256-gcm）";  // quoted alg
inline constexpr std::string_view kWrapPacketJson = "包 JSON 解析失败: ";
inline constexpr std::string_view kErrPacketFields = "包缺少必填字段（id/source/kind/payload）";

}  // namespace contact::envelope
