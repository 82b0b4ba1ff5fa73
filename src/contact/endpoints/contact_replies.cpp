/*
 * Answers status, send and read requests, building each reply completely in memory. The contact
 * mode is resolved from the configuration at the start of a call, unless a status caller supplies
 * it, and then decides the medium and appears in the reply. Sends go from body checks to the
 * medium to a JSON record; reads collect a result and encode it in one step.
 */
#include "contact/endpoints/contact_replies.h"

#include <string>

#include "contact/direct/direct.h"
#include "contact/endpoints/endpoint_messages.h"
#include "contact/endpoints/read_limit.h"
#include "contact/endpoints/send_request.h"
#include "contact/envelope/envelope.h"
#include "contact/media/contact_mode.h"
#include "contact/media/media_messages.h"
#include "json/value.h"

namespace contact::endpoints {
namespace {

media::ContactMode resolveMode(const ContactConfig& config) {
  return media::resolve(config.poolMode, config.poolRoot);
}

// Every mode but kModePool falls through to the direct medium.
bool isPool(const media::ContactMode& mode) { return mode.mode == media::kModePool; }

}  // namespace

// Resolving may query the file system when the configured mode is a probing one; the overload
// taking a mode avoids that.
http::Reply statusReply(const ContactConfig& config) { return statusReply(config, resolveMode(config)); }

http::Reply statusReply(const ContactConfig& config, const media::ContactMode& mode) {
  return http::writeJSON(200, json::Object{{"configured_mode", config.poolMode},
                                           {"mode", mode.mode},
                                           {"note", kStatusNote},
                                           {"pool_alg", config.poolAlg},
                                           {"pool_root", config.poolRoot},
                                           {"quaestor_root", config.quaestorRoot},
                                           {"service_id", kServiceId},
                                           {"why", mode.why}});
}

// The key lives for this one call, so nothing derived here is reused by the next send. A caller
// with many sends should hold one key and use the overload below.
http::Reply sendReply(const ContactConfig& config, media::SendClock& clock, std::string_view body) {
  const token::LazyKey poolKey(config.poolPassword);  // wiped when the send returns
  return sendReply(config, clock, poolKey, body);
}

http::Reply sendReply(const ContactConfig& config, media::SendClock& clock, const token::LazyKey& poolKey,
                      std::string_view body) {
  // Resolved ahead of the body checks, so a request that ends in a 400 still pays for it.
  const media::ContactMode mode = resolveMode(config);

  const core::Result<SendRequest> request = decodeSendRequest(body);
  // A failed decode and an empty text share one answer; the order of the test keeps Text from
  // being read on a failed decode.
  if (!request || request->Text.empty()) return http::writeErr(400, kTypeInvalidRequest, kErrSendBody);
  if (request->Kind != kKindTask && request->Kind != kKindMessage) {
    return http::writeErr(400, kTypeInvalidRequest, kErrKind);
  }

  // Kind is known to be task or message by now. Via is fixed, so a request cannot choose it.
  envelope::SarnPayload payload{.Kind = request->Kind,
                                .Namespace = request->Namespace,
                                .Target = request->Target,
                                .Text = request->Text,
                                .Via = std::string(kVia)};
  // For the pool, an empty Source or Alg in the request means the configured one: with no alg
  // given, config.poolAlg is used. The direct medium takes neither, nor the key.
  core::Result<media::ContactRecord> record =
      isPool(mode) ? pool::contactSendPool(config.poolRoot,
                                           request->Source.empty() ? config.source : request->Source,
                                           request->Kind, payload,
                                           request->Alg.empty() ? config.poolAlg : request->Alg, poolKey,
                                           clock)
                   : direct::contactSendDirect(config.quaestorRoot, request->Kind, payload, clock);
  if (!record) return http::writeErr(500, kTypeContactError, record.error().text());

  // Set from the mode resolved above, so the record names the medium that was really used.
  record->Mode = mode.mode;
  record->Why = mode.why;
  return http::writeJSON(200, json::Object{{"ok", true},
                                           {"record", media::toJSON(*record)},
                                           {"submitted_to", isPool(mode) ? kSubmittedToPool : kSubmittedToDirect}});
}

// Holds all entries in memory until the reply is encoded, so its memory use grows with what the
// medium returns.
http::Reply readReply(const ContactConfig& config, const http::Request& request, const pool::ReadFanOut& fanOut) {
  const media::ContactMode mode = resolveMode(config);

  media::ReadResult result;
  if (isPool(mode)) {
    // The error is checked before the result is moved out, since a failed read has no value to
    // take.
    core::Result<media::ReadResult> read = pool::contactReadPool(config.poolRoot, request.queryParam("password"), fanOut);
    if (!read) return http::writeErr(500, kTypeContactError, read.error().text());
    result = std::move(*read);
  } else {
    // Only the direct medium looks at the limit: empty means 50, and so does a value parseLimit
    // rejects, such as "0" or "abc".
    const std::string limit = request.queryParam("limit");
    result = direct::contactReadDirect(config.quaestorRoot, limit.empty() ? kDefaultReadLimit : parseLimit(limit));
  }
  return http::writeJSON(200, json::Object{{"mode", mode.mode},
                                           {"ok", true},
                                           {"result", media::toJSON(result)},
                                           {"why", mode.why}});
}

}  // namespace contact::endpoints
