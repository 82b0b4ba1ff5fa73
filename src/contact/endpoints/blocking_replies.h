// The blocking side of the three contact endpoints: plain functions, each turning one request
// into one reply, that touch the file system and derive keys. The asynchronous route handlers
// (contact_handlers.h) run them on the blocking pool; tests call them directly.
#pragma once

#include <string_view>

#include "contact/endpoints/contact_handlers.h"
#include "contact/endpoints/key_memo.h"
#include "contact/media/contact_mode.h"
#include "contact/media/read_spool.h"
#include "contact/media/send_clock.h"
#include "contact/pool/pool.h"
#include "contact/token/token.h"
#include "http/reply.h"
#include "http/request.h"

namespace contact::endpoints {

// 200 {"configured_mode","mode","note","pool_alg","pool_root","quaestor_root","service_id","why"}.
// Never shows the pool password or the source.
http::Reply statusReply(const ContactConfig& config);
// The same with `mode` as the resolved mode: nothing is queried.
http::Reply statusReply(const ContactConfig& config, const media::ContactMode& mode);

// Under `mode`, resolved by the caller before the body was read, checks the body (kErrSendBody,
// then kErrKind, both 400 "invalid_request"), then sends over the mode's medium: 200
// {"ok","record","submitted_to"}, or 500 "contact_error" with the medium's failure. Nothing is
// written unless the checks pass. A pool send seals under `poolKey`, the key of
// config.poolPassword shared by the sends of the process, so that it is derived once rather than
// for every send. `clock` and `dirs` are shared by the sends of the process as well.
http::Reply sendReply(const ContactConfig& config, const media::ContactMode& mode, media::SendClock& clock,
                      core::DurableDirectories& dirs, const token::LazyKey& poolKey, std::string_view body);

// Resolves the mode first, then reads the pool inbox with the key of the "password" query
// parameter, as `keys` holds it (a password read lately shares its derivation), or the newest
// "limit" files of the events directory: 200 {"mode","ok","result","why"}, or 500
// "contact_error" when the pool's directories cannot be created or the directory cannot be
// listed (other than missing), or 503 "contact_error" media::kErrNoRoom when the read fits
// neither the spool budget nor the memory budget of `spoolPlace`. A small reply is answered from
// memory; a larger one is spooled (media::ReadSpool) and answered from the spool as the reply's
// file, so it is never held whole. The bytes are those of the whole reply encoded in memory.
http::Reply readReply(const ContactConfig& config, const http::Request& request, const pool::ReadFanOut& fanOut,
                      const media::SpoolPlace& spoolPlace, KeyMemo& keys);

}  // namespace contact::endpoints
