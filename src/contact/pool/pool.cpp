#include "contact/pool/pool.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "contact/media/envelope_files.h"
#include "contact/media/layout.h"
#include "contact/media/media_messages.h"
#include "contact/media/new_envelope_file.h"
#include "contact/token/token.h"
#include "core/files.h"
#include "core/try.h"
#include "crypto/sha256.h"

namespace contact::pool {
namespace {

// Below this many files per task, handing opens to other threads costs more than it saves.
constexpr std::size_t kFilesPerTask = 8;

using Opened = std::variant<media::ReadEntry, media::BadEntry>;

Opened openOne(const std::string& inbox, const std::string& name, const token::LazyKey& key) {
  core::Result<std::string> raw = core::readFile(media::joinPath(inbox, {name}));
  if (!raw) return media::BadEntry{name, raw.error().text(), std::string(media::kStageRead)};
  core::Result<envelope::Opened> opened = envelope::openEnvelope(*raw, key);
  if (!opened) return media::BadEntry{name, opened.error().text(), std::string(media::kStageEnvelope)};
  return media::ReadEntry{opened->envelope.Alg, name, envelope::toJSON(opened->packet)};
}

}  // namespace

core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                   std::string_view kind, envelope::SarnPayload& payload,
                                                   std::string_view alg, std::string_view password,
                                                   media::SendClock& clock) {
  const token::LazyKey key(password);  // wiped when the send returns
  return contactSendPool(root, source, kind, payload, alg, key, clock);
}

core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                   std::string_view kind, envelope::SarnPayload& payload,
                                                   std::string_view alg, const token::LazyKey& key,
                                                   media::SendClock& clock) {
  ASSIGN_OR_RETURN(const std::string msgs, media::messagesRoot(root));
  const std::string outbox = media::joinPath(msgs, {media::kOutboxDir});
  ASSIGN_OR_RETURN(const media::WrittenEnvelopeFile written,
                   media::writeNewEnvelopeFile(
                       outbox, clock, [&](std::int64_t at) -> core::Result<media::EnvelopeFileText> {
                         const envelope::SarnPacket packet = envelope::buildPacket(source, kind, payload, at);
                         ASSIGN_OR_RETURN(std::string text, envelope::sealEnvelope(alg, key, packet));
                         text.push_back('\n');
                         return media::EnvelopeFileText{fmt::format(media::kPoolFilePattern, at),
                                                        std::move(text)};
                       }));
  // Another program may already have taken the file away; what we wrote is what landed.
  core::Result<std::string> raw = core::readFile(media::joinPath(outbox, {written.file.name}));
  const std::string& bytes = raw ? *raw : written.file.content;
  return media::ContactRecord{.File = written.file.name,
                              .Dir = outbox,
                              .Alg = std::string(alg),
                              .SHA256 = crypto::sha256Hex(bytes),
                              .Mode = {},
                              .Why = {}};
}

core::Result<media::ReadResult> contactReadPool(std::string_view root, std::string_view password,
                                                const ReadFanOut& fan) {
  ASSIGN_OR_RETURN(const std::string msgs, media::messagesRoot(root));
  const std::string inbox = media::joinPath(msgs, {media::kInboxDir});
  const std::vector<std::string> names = media::envelopeFiles(inbox);

  const token::LazyKey key(password);  // wiped when the read returns
  std::vector<std::optional<Opened>> opened(names.size());
  const std::size_t helpers = std::min(fan.helpers, names.size() / kFilesPerTask);
  fanOut(names.size(), helpers, fan.spawn, [&](std::size_t i) { opened[i] = openOne(inbox, names[i], key); });

  media::ReadResult result;
  for (std::optional<Opened>& o : opened) {
    if (auto* entry = std::get_if<media::ReadEntry>(&*o)) {
      result.entries.push_back(std::move(*entry));
    } else {
      result.bad.push_back(std::get<media::BadEntry>(std::move(*o)));
    }
  }
  return result;
}

}  // namespace contact::pool
