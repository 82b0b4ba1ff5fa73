#include "service/auth.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "crypto/compare.h"
#include "crypto/sha256.h"
#include "json/writer.h"
#include "service/auth_messages.h"

namespace service {
namespace {

std::string_view asText(const crypto::Sha256Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The key the request presents: the first "X-API-Key" value when it is not empty, else what
// follows exactly "Bearer " in the first "Authorization" value, else nothing.
std::string_view providedKey(const http::Request& request) {
  if (std::string_view key = request.header(kApiKeyHeader); !key.empty()) return key;
  std::string_view authz = request.header(kAuthorizationHeader);
  if (authz.starts_with(kBearerPrefix)) return authz.substr(kBearerPrefix.size());
  return {};
}

http::Reply handleAPIKey(const ServerRecord& server) {
  std::string key;
  {
    std::shared_lock lock(server.mu);
    key = server.apiKey;
  }
  std::string body;
  body.reserve(key.size() + 16);
  json::Writer(body).beginObject().key(kApiKeyMember).string(key).endObject();
  return http::jsonReply(200, std::move(body));
}

}  // namespace

crypto::Sha256Digest keyDigest(const ServerRecord& server) {
  std::shared_lock lock(server.mu);
  return crypto::sha256(server.apiKey);
}

bool authOK(const crypto::Sha256Digest& keyDigest, const http::Request& request) {
  const std::string_view provided = providedKey(request);
  if (provided.empty()) return false;
  const crypto::Sha256Digest got = crypto::sha256(provided);
  return crypto::equalConstantTime(asText(got), asText(keyDigest));
}

http::Reply unauthorizedReply() {
  std::string body;
  // 25 fixed bytes and the line feed of jsonReply: one allocation.
  body.reserve(32 + kUnauthorizedError.size() + kUnauthorizedMessage.size());
  json::Writer(body)
      .beginObject()
      .key("error")
      .string(kUnauthorizedError)
      .key("message")
      .string(kUnauthorizedMessage)
      .endObject();
  return http::jsonReply(kUnauthorizedStatus, std::move(body));
}

http::KeyCheck keyCheck(const ServerRecord& server) {
  // The key never changes once the routes are made, so its digest is taken once, at the first
  // request rather than here: the first call into the crypto library loads its configuration,
  // which would delay the alive line. After that a request costs one digest and no lock.
  struct KeyDigest {
    explicit KeyDigest(const ServerRecord& s) : server(s) {}
    const ServerRecord& server;
    std::once_flag once;
    crypto::Sha256Digest want{};
  };
  auto digest = std::make_shared<KeyDigest>(server);
  return [digest](const http::Request& request) {
    std::call_once(digest->once, [&d = *digest] { d.want = keyDigest(d.server); });
    return authOK(digest->want, request);
  };
}

http::Guard auth(http::KeyCheck presentsKey) {
  return [presentsKey = std::move(presentsKey)](const http::Request& request) -> std::optional<http::Reply> {
    if (request.keyPresented || presentsKey(request)) return std::nullopt;
    return unauthorizedReply();
  };
}

http::Guard auth(const ServerRecord& server) { return auth(keyCheck(server)); }

std::vector<http::CredentialField> keyFields(std::size_t keyBytes) {
  constexpr std::size_t kSeparatorAndLineEnd = 4;  // ": " and CRLF
  return {
      {std::string(kApiKeyHeader), kApiKeyHeader.size() + kSeparatorAndLineEnd + keyBytes},
      {std::string(kAuthorizationHeader),
       kAuthorizationHeader.size() + kSeparatorAndLineEnd + kBearerPrefix.size() + keyBytes},
  };
}

http::Handler apiKeyHandler(const ServerRecord& server) {
  return [&server](const http::Request&) { return handleAPIKey(server); };
}

}  // namespace service
