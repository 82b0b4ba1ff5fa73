// Texts the contact endpoints answer with, quoted exactly; code and tests share them.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/service_name.h"
#include "http/messages.h"

namespace contact::endpoints {

inline constexpr std::string_view kServiceId = core::kServiceName;
inline constexpr std::string_view kStatusNote = "模式由配置项决定；两种模式并存，直连路径始终可用（已实现通道不砍）。";

using http::kTypeInvalidRequest;
inline constexpr std::string_view kTypeContactError = "contact_error";

inline constexpr std::string_view kErrSendBody = "需要非空 JSON body（含 text）";
inline constexpr std::string_view kErrKind = "kind 只接受 task / message";
// Answered to a request whose client went away before its work started; nobody reads it.
inline constexpr std::string_view kErrClientGone = "the client has gone";

inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindMessage = "message";
inline constexpr std::string_view kVia = core::kServiceName;

inline constexpr std::string_view kSubmittedToPool = "outbox";
inline constexpr std::string_view kSubmittedToDirect = "quaestor/events";

inline constexpr std::int64_t kDefaultReadLimit = 50;

}  // namespace contact::endpoints
