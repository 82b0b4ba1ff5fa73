#include "contact/pool/pool.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "contact/media/envelope_files.h"
#include "contact/media/layout.h"
#include "contact/media/media_messages.h"
#include "contact/media/new_envelope_file.h"
#include "contact/media/open_in_order.h"
#include "contact/media/read_sink.h"
#include "contact/token/token.h"
#include "core/paths.h"
#include "core/try.h"
#include "crypto/sha256.h"

namespace contact::pool {
namespace {

media::OpenedFile openOne(const std::string& inbox, const std::string& name, const token::LazyKey& key) {
  core::Result<std::string> raw = media::readEnvelopeFile(core::pathJoin({inbox, name}));
  if (!raw) return media::BadEntry{name, raw.error().text(), std::string(media::kStageRead)};
  core::Result<envelope::Opened> opened = envelope::openEnvelope(*raw, key);
  if (!opened) return media::BadEntry{name, opened.error().text(), std::string(media::kStageEnvelope)};
  return media::ReadEntry{opened->envelope.Alg, name, envelope::toJSON(opened->packet)};
}

}  // namespace

core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                   std::string_view kind, envelope::SarnPayload& payload,
                                                   std::string_view alg, const token::LazyKey& key,
                                                   media::SendClock& clock, core::DurableDirectories& dirs) {
  ASSIGN_OR_RETURN(const std::string msgs, media::messagesRoot(root, &dirs));
  const std::string outbox = core::pathJoin({msgs, media::kOutboxDir});
  ASSIGN_OR_RETURN(
      const media::WrittenEnvelopeFile written,
      media::writeNewEnvelopeFile(outbox, clock, dirs, [&](std::int64_t at) -> core::Result<media::EnvelopeFileText> {
        const envelope::SarnPacket packet = envelope::buildPacket(source, kind, payload, at);
        ASSIGN_OR_RETURN(std::string text, envelope::sealEnvelope(alg, key, packet));
        text.push_back('\n');
        return media::EnvelopeFileText{fmt::format(media::kPoolFilePattern, at), std::move(text)};
      }));
  // The hash of the bytes written, not of the file read back by name: once in the outbox the file
  // belongs to the pool, and what is there may be another program's by now.
  return media::ContactRecord{.File = written.file.name,
                              .Dir = outbox,
                              .Alg = std::string(alg),
                              .SHA256 = crypto::sha256Hex(written.file.content),
                              .Mode = {},
                              .Why = {}};
}

core::Status contactReadPool(std::string_view root, const token::LazyKey& key, media::ReadSink& sink,
                             const ReadFanOut& fan) {
  ASSIGN_OR_RETURN(const std::string msgs, media::messagesRoot(root));
  const std::string inbox = core::pathJoin({msgs, media::kInboxDir});
  ASSIGN_OR_RETURN(const std::vector<std::string> names, media::envelopeFiles(inbox));

  return media::openInOrder(
      names, [&](const std::string& name) { return openOne(inbox, name, key); }, sink, fan);
}

core::Result<media::ReadResult> contactReadPool(std::string_view root, const token::LazyKey& key,
                                                const ReadFanOut& fan) {
  media::ReadCollector collector;
  RETURN_IF_ERROR(contactReadPool(root, key, collector, fan));
  // A member is not moved implicitly on return; without std::move the whole result would be
  // copied.
  return std::move(collector.result);
}

}  // namespace contact::pool
