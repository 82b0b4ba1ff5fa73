// The pool medium: a message pool on the file system shared with other programs. Sends seal one
// packet into a new file of the outbox; reads open every envelope file waiting in the inbox and
// leave the inbox as it is.
#pragma once

#include <cstddef>
#include <string_view>

#include "contact/envelope/envelope.h"
#include "contact/media/contact_record.h"
#include "contact/media/read_result.h"
#include "contact/media/send_clock.h"
#include "contact/pool/fan_out.h"
#include "core/error.h"

namespace contact::pool {

// Creates the messages root of `root` (media::messagesRoot), builds a packet with buildPacket
// (which fills "default" into an empty namespace of `payload`), seals it under `alg` with
// `password` and writes it with a line feed as "pc-<at>.sarn" into the outbox, durable and without
// replacing any file (media::writeNewEnvelopeFile; `at` comes from `clock`). The record carries
// the file name, the outbox's absolute path, `alg` and the SHA-256 of the file as read back (of
// the bytes written when the read-back fails: the file has landed by then). Failures of the
// directories, the seal ("aes-256-gcm 需要 --pool-password", ...) and the write are returned as
// they are; a failed seal writes no file. Blocks: run it off the I/O threads.
[[nodiscard]] core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                                 std::string_view kind,
                                                                 envelope::SarnPayload& payload,
                                                                 std::string_view alg, std::string_view password,
                                                                 media::SendClock& clock);
// The same, sealing "aes-256-gcm" under the key of `key`, derived once for all sends sharing it.
[[nodiscard]] core::Result<media::ContactRecord> contactSendPool(std::string_view root, std::string_view source,
                                                                 std::string_view kind,
                                                                 envelope::SarnPayload& payload,
                                                                 std::string_view alg, const token::LazyKey& key,
                                                                 media::SendClock& clock);

// How a read spreads its opens: up to `helpers` tasks handed to `spawn` besides the caller.
struct ReadFanOut {
  Spawn spawn;
  std::size_t helpers = 0;
};

// Creates the messages root of `root` when missing, then opens every envelope file of the inbox
// with `password`, deriving the key of an "aes-256-gcm" password at most once for the whole read
// and wiping it before returning. Entries and bad entries (stage "read" or "envelope") come in
// file-name order. Fails only when the directories cannot be created. Blocks: run it off the I/O
// threads.
[[nodiscard]] core::Result<media::ReadResult> contactReadPool(std::string_view root, std::string_view password,
                                                              const ReadFanOut& fanOut = {});

}  // namespace contact::pool
