// The direct medium: the events directory of the sibling quaestor component. Sends write an
// unsealed signal packet there; reads return the newest envelope files found there.
#pragma once

#include <cstdint>
#include <string_view>

#include "contact/envelope/envelope.h"
#include "contact/media/contact_record.h"
#include "contact/media/open_in_order.h"
#include "contact/media/read_result.h"
#include "contact/media/read_sink.h"
#include "contact/media/send_clock.h"
#include "core/error.h"
#include "core/files_durable_directories.h"

namespace contact::direct {

// The packet source of every signal this medium writes.
inline constexpr std::string_view kSignalSource = "quaestor-send";

// Creates <quaestorRoot>/events (not made absolute) and writes into it, durable and without
// replacing any file, the signal packet {"id":"sig-<at>-0","source":"quaestor-send",kind,
// payload as given (no namespace default),at} sealed under "none", plus a line feed, as
// "sig-<at>-0.sarn" (`at` from `clock`). The record carries the file name and the directory.
// The directory is made durable and the file written through `dirs`, which the sends of the
// process share. Failures of the directory and the write are returned as they are. Blocks: run it
// off the I/O threads.
[[nodiscard]] core::Result<media::ContactRecord> contactSendDirect(std::string_view quaestorRoot, std::string_view kind,
                                                                   const envelope::SarnPayload& payload,
                                                                   media::SendClock& clock,
                                                                   core::DurableDirectories& dirs);

// Opens, with the empty password, the `limit` greatest-named envelope files of
// <quaestorRoot>/events (all of them when `limit` <= 0), in ascending name order, each read with
// media::readEnvelopeFile, and hands them to `sink`. Bad entries have no stage. A missing
// directory reads as empty and nothing is created; a directory that cannot be listed for any other
// reason fails the read ("open <dir>: <reason>"), as does a failing sink. The opens are spread as
// `fanOut` says (media::openInOrder), and a read whose client has gone stops with
// media::kErrAbandoned. Blocks: run it off the I/O threads.
[[nodiscard]] core::Status contactReadDirect(std::string_view quaestorRoot, std::int64_t limit, media::ReadSink& sink,
                                             const media::ReadFanOut& fanOut = {});
// The same, collected in memory.
[[nodiscard]] core::Result<media::ReadResult> contactReadDirect(std::string_view quaestorRoot, std::int64_t limit);

}  // namespace contact::direct
