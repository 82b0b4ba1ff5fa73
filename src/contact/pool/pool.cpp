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
#include "contact/media/read_sink.h"
#include "contact/token/token.h"
#include "core/paths.h"
#include "core/try.h"
#include "crypto/sha256.h"

namespace contact::pool {
namespace {

// Below this many files per task, handing opens to other threads costs more than it saves.
constexpr std::size_t kFilesPerTask = 8;
// Files opened together before their results go to the sink: bounds what a read holds at once.
constexpr std::size_t kFilesPerBatch = 512;

using Opened = std::variant<media::ReadEntry, media::BadEntry>;

Opened openOne(const std::string& inbox, const std::string& name, const token::LazyKey& key) {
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

  std::vector<std::optional<Opened>> opened;
  for (std::size_t first = 0; first < names.size(); first += kFilesPerBatch) {
    if (fan.abandoned && fan.abandoned()) return std::unexpected(core::Error(std::string(kErrAbandoned)));
    const std::size_t n = std::min(kFilesPerBatch, names.size() - first);
    opened.assign(n, std::nullopt);
    const std::size_t helpers = std::min(fan.helpers, n / kFilesPerTask);
    core::fanOut(n, helpers, fan.spawn, [&](std::size_t i) { opened[i] = openOne(inbox, names[first + i], key); });
    for (std::optional<Opened>& o : opened) {
      if (auto* entry = std::get_if<media::ReadEntry>(&*o)) {
        RETURN_IF_ERROR(sink.add(std::move(*entry)));
      } else {
        RETURN_IF_ERROR(sink.add(std::get<media::BadEntry>(std::move(*o))));
      }
    }
  }
  return core::ok();
}

core::Result<media::ReadResult> contactReadPool(std::string_view root, const token::LazyKey& key,
                                                const ReadFanOut& fan) {
  media::ReadCollector collector;
  RETURN_IF_ERROR(contactReadPool(root, key, collector, fan));
  return std::move(collector.result);
}

}  // namespace contact::pool
