// Texts of the contact media that callers and other programs see: the two mode names, the four
// reasons a mode was chosen, the names of the media directories and envelope files, and the
// failure of a send that finds no free name.
#pragma once

#include <string_view>

namespace contact::media {

inline constexpr std::string_view kModePool = "pool";
inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeAuto = "auto";

inline constexpr std::string_view kWhyExplicit = "explicit";
inline constexpr std::string_view kWhyAutoPool = "auto(池根可见)";
inline constexpr std::string_view kWhyAutoDirect = "auto(无池根 ⇒ 直连)";
inline constexpr std::string_view kWhyBadMode = "非法 --pool-mode 值，回退直连";

// <pool root>/pool/messages/{inbox,outbox,archive} and <quaestor root>/events.
inline constexpr std::string_view kPoolDir = "pool";
inline constexpr std::string_view kMessagesDir = "messages";
inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kOutboxDir = "outbox";
inline constexpr std::string_view kArchiveDir = "archive";
inline constexpr std::string_view kEventsDir = "events";

// A read that neither the spool budget nor the memory budget of the server can take any more.
inline constexpr std::string_view kErrNoRoom = "读取过多，暂存空间与内存均已用尽（请稍后重试）";

inline constexpr std::string_view kEnvelopeExtension = ".sarn";
inline constexpr std::string_view kPoolFilePattern = "pc-{}.sarn";  // send time in ms
inline constexpr std::string_view kDirectIdPattern = "sig-{}-0";    // send time in ms

// A send that found this many names taken in a row gives up: the count, the directory and the
// first name taken.
inline constexpr std::string_view kErrNamesTaken = "已有 {} 个文件名被占用，放弃发送（目录 {}，首个 {}）";

}  // namespace contact::media
