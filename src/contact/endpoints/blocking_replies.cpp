#include "contact/endpoints/blocking_replies.h"

#include <memory>
#include <string>
#include <utility>

#include "contact/direct/direct.h"
#include "contact/endpoints/endpoint_messages.h"
#include "contact/endpoints/read_limit.h"
#include "contact/endpoints/send_request.h"
#include "contact/endpoints/spooled_reply.h"
#include "contact/envelope/envelope.h"
#include "contact/media/contact_mode.h"
#include "contact/media/media_messages.h"
#include "contact/media/read_spool.h"
#include "json/value.h"

namespace contact::endpoints {
namespace {

media::ContactMode resolveMode(const ContactConfig& config) { return media::resolve(config.poolMode, config.poolRoot); }

bool isPool(const media::ContactMode& mode) { return mode.mode == media::kModePool; }

std::int64_t readLimit(const http::Request& request) {
  const std::string limit = request.queryParam("limit");
  return limit.empty() ? kDefaultReadLimit : parseLimit(limit);
}

constexpr std::string_view kBadOpen = "\"result\":{\"bad\":[";
constexpr std::string_view kEntriesOpen = "\"entries\":[";
constexpr std::string_view kEmptyEntries = "\"entries\":[]";

}  // namespace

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

http::Reply sendReply(const ContactConfig& config, const media::ContactMode& mode, media::SendClock& clock,
                      core::DurableDirectories& dirs, const token::LazyKey& poolKey, std::string_view body) {
  const core::Result<SendRequest> request = decodeSendRequest(body);
  if (!request || request->Text.empty()) return http::writeErr(400, kTypeInvalidRequest, kErrSendBody);
  if (request->Kind != kKindTask && request->Kind != kKindMessage) {
    return http::writeErr(400, kTypeInvalidRequest, kErrKind);
  }

  envelope::SarnPayload payload{.Kind = request->Kind,
                                .Namespace = request->Namespace,
                                .Target = request->Target,
                                .Text = request->Text,
                                .Via = std::string(kVia)};
  core::Result<media::ContactRecord> record =
      isPool(mode) ? pool::contactSendPool(config.poolRoot, request->Source.empty() ? config.source : request->Source,
                                           request->Kind, payload, request->Alg.empty() ? config.poolAlg : request->Alg,
                                           poolKey, clock, dirs)
                   : direct::contactSendDirect(config.quaestorRoot, request->Kind, payload, clock, dirs);
  if (!record) return http::writeErr(500, kTypeContactError, record.error().text());

  record->Mode = mode.mode;
  record->Why = mode.why;
  return http::writeJSON(200, json::Object{{"ok", true},
                                           {"record", media::toJSON(*record)},
                                           {"submitted_to", isPool(mode) ? kSubmittedToPool : kSubmittedToDirect}});
}

http::Reply readReply(const ContactConfig& config, const http::Request& request, const pool::ReadFanOut& fanOut,
                      const media::SpoolPlace& spoolPlace) {
  const media::ContactMode mode = resolveMode(config);

  media::ReadSpool spool(spoolPlace);
  const token::LazyKey key(request.queryParam("password"));  // one derivation per read, wiped after
  const core::Status read = isPool(mode)
                                ? pool::contactReadPool(config.poolRoot, key, spool, fanOut)
                                : direct::contactReadDirect(config.quaestorRoot, readLimit(request), spool, fanOut);
  if (spool.outOfRoom()) return http::writeErr(503, kTypeContactError, media::kErrNoRoom);
  if (!read) return http::writeErr(500, kTypeContactError, read.error().text());
  media::SpooledRead lists = spool.finish();

  // The whole reply with both lists empty, cut where they belong. Only the result's own lists can
  // match: "mode" holds a mode name, a quote inside a JSON text is always escaped, and "why" comes
  // after the result.
  http::Reply reply = http::writeJSON(
      200, json::Object{{"mode", mode.mode}, {"ok", true}, {"result", media::toJSON(lists.count)}, {"why", mode.why}});
  const std::string frame = std::exchange(reply.body, {});
  const std::size_t badAt = frame.find(kBadOpen) + kBadOpen.size();
  const std::size_t entriesAt = frame.rfind(kEmptyEntries) + kEntriesOpen.size();
  media::SpooledText whole;
  whole.append(frame.substr(0, badAt));
  whole.append(std::move(lists.bad));
  whole.append(frame.substr(badAt, entriesAt - badAt));
  whole.append(std::move(lists.entries));
  whole.append(frame.substr(entriesAt));
  if (whole.plainMemory()) {
    reply.body = std::move(whole).takeMemory();
  } else {
    reply.file = std::make_shared<const SpooledReply>(std::move(whole));
  }
  return reply;
}

}  // namespace contact::endpoints
