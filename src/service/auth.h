// The API key check and GET /api-key. The key is taken from the first "X-API-Key" value, else
// from "Authorization" after exactly "Bearer "; the SHA-256 digests of the presented key and the
// configured key are compared in constant time. A rejected request gets the unauthorized reply
// and its body is never read. Nothing here is logged.
#pragma once

#include <string_view>

#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "service/server_record.h"

namespace service {

// True when `request` presents the configured key.
bool authOK(const ServerRecord& server, const http::Request& request);

// 401 {"error":"unauthorized","message":"invalid or missing api key"}
http::Reply unauthorizedReply();

// The guard that puts a route behind the key check. It takes the digest of the key at its first
// request and keeps it, so the key must be set by then (it never changes afterwards).
http::Guard auth(const ServerRecord& server);

// GET /api-key: 200 {"api_key":"<key>"}.
http::Handler apiKeyHandler(const ServerRecord& server);

}  // namespace service
