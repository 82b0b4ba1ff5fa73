// The pool medium: a message pool on the file system shared with other programs. Sends seal one
// packet into a new file of the outbox; reads open every envelope file waiting in the inbox and
// leave the inbox as it is.
#pragma once

#include <string_view>

#include "contact/envelope/envelope.h"
#include "contact/media/contact_record.h"
#include "contact/media/open_in_order.h"
#include "contact/media/read_result.h"
#include "contact/media/read_sink.h"
#include "contact/media/send_clock.h"
#include "contact/token/token.h"
#include "core/error.h"
#include "core/files_durable_directories.h"

namespace contact::pool {

// Creates the messages root of `root` (media::messagesRoot), builds a packet with buildPacket
// (which fills "default" into an empty namespace of `payload`), seals it under `alg` with `key`
// (derived once for all sends sharing it) and writes it with a line feed as "pc-<at>.sarn" into
// the outbox, durable and without replacing any file (media::writeNewEnvelopeFile; `at` comes
// from `clock`). The directories are made durable and the file written through `dirs`, which the
// sends of the process share. The record carries the file name, the outbox's absolute path, `alg` and the
// SHA-256 of the bytes written. Failures of the directories, the seal ("aes-256-gcm 需要 --pool-password", ...) and the
// write are returned as they are; a failed seal writes no file. Blocks: run it off the I/O threads.
[[nodiscard]] core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                                 std::string_view kind, envelope::SarnPayload& payload,
                                                                 std::string_view alg, const token::LazyKey& key,
                                                                 media::SendClock& clock,
                                                                 core::DurableDirectories& dirs);

// How a read spreads its opens, and the failure of a read whose caller has gone.
using ReadFanOut = media::ReadFanOut;
inline constexpr std::string_view kErrAbandoned = media::kErrAbandoned;

// Creates the messages root of `root` when missing, then opens every envelope file of the inbox
// (media::readEnvelopeFile: regular files of at most 16 MiB) with `key`, the key of the read's
// password: it is derived at most once for the whole read, and the caller wipes it by letting it go
// when the read returns.
// Entries and bad entries (stage "read" or "envelope") go to `sink` in file-name order, in
// batches of a bounded number of files. Fails when the directories cannot be created, when the
// inbox cannot be listed (other than missing), when the sink fails, and with kErrAbandoned.
// Blocks: run it off the I/O threads.
[[nodiscard]] core::Status contactReadPool(std::string_view root, const token::LazyKey& key, media::ReadSink& sink,
                                           const ReadFanOut& fanOut = {});
// The same, collected in memory.
[[nodiscard]] core::Result<media::ReadResult> contactReadPool(std::string_view root, const token::LazyKey& key,
                                                              const ReadFanOut& fanOut = {});

}  // namespace contact::pool
