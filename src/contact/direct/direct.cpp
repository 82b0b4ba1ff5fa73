/*
 * Stores packets as envelope files with the "none" algorithm in the events directory under the
 * given root, and reads them back. A send makes sure the directory exists, then lets the media
 * writer call back for the file's name and text. A read lists the names, trims them to the limit
 * and opens each file through one callback, whose entries go to the caller's sink or to a
 * collector.
 */
#include "contact/direct/direct.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "contact/envelope/envelope_format.h"
#include "contact/media/envelope_files.h"
#include "contact/media/layout.h"
#include "contact/media/media_messages.h"
#include "contact/media/new_envelope_file.h"
#include "contact/media/read_sink.h"
#include "contact/token/token.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace contact::direct {

core::Result<media::ContactRecord> contactSendDirect(std::string_view quaestorRoot, std::string_view kind,
                                                     const envelope::SarnPayload& payload, media::SendClock& clock,
                                                     core::DurableDirectories& dirs) {
  const std::string dir = media::eventsDir(quaestorRoot);
  RETURN_IF_ERROR(dirs.createDirectories(dir));
  const token::LazyKey unsealed("");  // a "none" seal never derives it
  ASSIGN_OR_RETURN(
      const media::WrittenEnvelopeFile written,
      media::writeNewEnvelopeFile(dir, clock, dirs, [&](std::int64_t at) -> core::Result<media::EnvelopeFileText> {
        // ID, At and the file name all come from the one `at` the writer passes in, so they agree.
        envelope::SarnPacket packet{.ID = fmt::format(media::kDirectIdPattern, at),
                                    .Source = std::string(kSignalSource),
                                    .Kind = std::string(kind),
                                    .Payload = payload,
                                    .At = at};
        ASSIGN_OR_RETURN(std::string text, envelope::sealEnvelope(envelope::kAlgNone, unsealed, packet));
        // Added after sealing, so the line feed is not part of what sealEnvelope encoded.
        text.push_back('\n');
        return media::EnvelopeFileText{std::move(packet.ID) + std::string(media::kEnvelopeExtension), std::move(text)};
      }));
  return media::ContactRecord{.File = written.file.name, .Dir = dir, .Alg = {}, .SHA256 = {}, .Mode = {}, .Why = {}};
}

core::Status contactReadDirect(std::string_view quaestorRoot, std::int64_t limit, media::ReadSink& sink,
                               const media::ReadFanOut& fanOut) {
  const std::string dir = media::eventsDir(quaestorRoot);
  ASSIGN_OR_RETURN(std::vector<std::string> names, media::envelopeFiles(dir));
  // Zero or a negative limit keeps every name. With 10 names, a limit of 3 erases the first 7; a
  // limit of 10 or more skips the erase, which would otherwise start before the list.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < names.size()) {
    names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(limit));
  }
  const token::LazyKey noPassword("");  // derived at most once for the whole read
  // A file that fails to read or open becomes a BadEntry with the error text, so the callback
  // itself never fails the read.
  const auto openOne = [&](const std::string& name) -> media::OpenedFile {
    core::Result<std::string> raw = media::readEnvelopeFile(core::pathJoin({dir, name}));
    if (!raw) return media::BadEntry{name, raw.error().text(), {}};
    core::Result<envelope::Opened> opened = envelope::openEnvelope(*raw, noPassword);
    if (!opened) return media::BadEntry{name, opened.error().text(), {}};
    return media::ReadEntry{opened->envelope.Alg, name, envelope::toJSON(opened->packet)};
  };
  return media::openInOrder(names, openOne, sink, fanOut);
}

core::Result<media::ReadResult> contactReadDirect(std::string_view quaestorRoot, std::int64_t limit) {
  media::ReadCollector collector;
  // On failure the entries collected so far are dropped and only the error is returned.
  RETURN_IF_ERROR(contactReadDirect(quaestorRoot, limit, collector));
  return std::move(collector.result);
}

}  // namespace contact::direct
