// The envelope file's fixed names: its version and the two sealing algorithms, compared byte for
// byte and with case.
#pragma once

#include <cstdint>
#include <string_view>

namespace contact::envelope {

inline constexpr std::int64_t kEnvelopeVersion = 1;
inline constexpr std::string_view kAlgNone = "none";              // ct = Base64 of the packet JSON
inline constexpr std::string_view kAlgAes256Gcm = "aes-256-gcm";  // ct = the sealed token
// Filled into an empty payload namespace by buildPacket.
inline constexpr std::string_view kDefaultNamespace = "default";

}  // namespace contact::envelope
