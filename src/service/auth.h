// The API key check and GET /api-key. The key is taken from the first "X-API-Key" value, else
// from "Authorization" after exactly "Bearer "; the SHA-256 digests of the presented key and the
// configured key are compared in constant time. A rejected request gets the unauthorized reply
// and its body is never read. Nothing here is logged.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "http/credential_field.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "service/server_record.h"

namespace service {

// The digest of the configured key. Takes the record's lock.
crypto::Sha256Digest keyDigest(const ServerRecord& server);

// True when `request` presents the key whose digest is `keyDigest`: the check the guard below
// makes for every request.
bool authOK(const crypto::Sha256Digest& keyDigest, const http::Request& request);

// 401 {"error":"unauthorized","message":"invalid or missing api key"}
http::Reply unauthorizedReply();

// The key check as one predicate, for the guard below and for the server (which asks it about a
// request from a foreign Origin). It takes the digest of the key at its first request and keeps
// it, so the key must be set by then (it never changes afterwards).
http::KeyCheck keyCheck(const ServerRecord& server);

// The guard that puts a route behind `presentsKey`; a request the server already found the key in
// (Request::keyPresented) is not hashed again.
http::Guard auth(http::KeyCheck presentsKey);
// auth(keyCheck(server)).
http::Guard auth(const ServerRecord& server);

// The header fields that carry the key, each as long as a key of `keyBytes` makes it: the head
// limit must never turn away the key the service was started with, however long.
std::vector<http::CredentialField> keyFields(std::size_t keyBytes);

// GET /api-key: 200 {"api_key":"<key>"}.
http::Handler apiKeyHandler(const ServerRecord& server);

}  // namespace service
