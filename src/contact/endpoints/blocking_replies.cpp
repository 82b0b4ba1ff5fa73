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
#include "json/frame.h"
#include "json/value.h"
#include "json/writer.h"

namespace contact::endpoints {
namespace {

// Any mode other than kModePool is served by the direct medium.
bool isPool(const media::ContactMode& mode) { return mode.mode == media::kModePool; }

// Gives 50 for an empty value. parseLimit also falls back to 50 on zero, negatives, overflow and
// text without a leading number, so "12x" gives 12 and "-5" gives 50. The result is therefore
// above zero, and the direct read's "all files" case is not reachable from a request.
std::int64_t readLimit(const http::Request& request) {
  const std::string limit = request.queryParam("limit");
  return limit.empty() ? kDefaultReadLimit : parseLimit(limit);
}

enum class ReadHole { kMode, kBad, kCount, kEntries, kWhy };
using ReadFrame = json::Frame<ReadHole>;

// {"mode":<mode>,"ok":true,"result":{"bad":[<bad>],"count":<count>,"entries":[<entries>]},"why":<why>},
// the lists' holes standing for their elements.
const ReadFrame& readFrame() {
  // Every read reply has it; written once, read only afterwards.
  static const ReadFrame frame([](json::Writer& w, ReadFrame::Holes& holes) {
    w.beginObject().key("mode");
    holes.hole(w, ReadHole::kMode);
    w.key("ok").boolean(true).key("result").beginObject();
    w.key("bad").beginArray();
    holes.hole(w, ReadHole::kBad);
    w.endArray().key("count");
    holes.hole(w, ReadHole::kCount);
    w.key("entries").beginArray();
    holes.hole(w, ReadHole::kEntries);
    w.endArray().endObject();
    w.key("why");
    holes.hole(w, ReadHole::kWhy);
    w.endObject();
  });
  return frame;
}

// The read reply around its lists: the fixed text and the small values are gathered in one piece
// until a list's elements go in.
media::SpooledText readBody(const media::ContactMode& mode, media::SpooledRead lists) {
  media::SpooledText whole;
  std::string pending;
  auto appendList = [&whole, &pending](media::SpooledText&& list) {
    whole.append(std::exchange(pending, {}));
    whole.append(std::move(list));
  };
  readFrame().forEachPiece([&pending](std::string_view piece) { pending.append(piece); },
                           [&](ReadHole hole) {
                             json::Writer w(pending);
                             switch (hole) {
                               case ReadHole::kMode: w.string(mode.mode); return;
                               case ReadHole::kBad: appendList(std::move(lists.bad)); return;
                               case ReadHole::kCount: w.integer(lists.count); return;
                               case ReadHole::kEntries: appendList(std::move(lists.entries)); return;
                               case ReadHole::kWhy: w.string(mode.why); return;
                             }
                           });
  pending.push_back('\n');
  whole.append(std::move(pending));
  return whole;
}

}  // namespace

http::Reply statusReply(const ContactConfig& config) {
  return statusReply(config, media::resolve(config.poolMode, config.poolRoot));
}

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

http::Reply readReply(const ContactConfig& config, const media::ContactMode& mode, const http::Request& request,
                      const pool::ReadFanOut& fanOut, const media::SpoolPlace& spoolPlace, KeyMemo& keys) {
  media::ReadSpool spool(spoolPlace);
  const core::Status read =
      isPool(mode) ? pool::contactReadPool(config.poolRoot, *keys.keyFor(request.queryParam("password")), spool, fanOut)
                   : direct::contactReadDirect(config.quaestorRoot, readLimit(request), spool, fanOut);
  if (spool.outOfRoom()) return http::writeErr(503, kTypeContactError, media::kErrNoRoom);
  if (!read) return http::writeErr(500, kTypeContactError, read.error().text());
  media::SpooledText whole = readBody(mode, spool.finish());
  http::Reply reply;
  reply.contentType = http::kJsonContentType;
  if (whole.plainMemory()) {
    reply.body = std::move(whole).takeMemory();
  } else {
    reply.file = std::make_shared<const SpooledReply>(std::move(whole), spoolPlace.replies);
  }
  return reply;
}

}  // namespace contact::endpoints
