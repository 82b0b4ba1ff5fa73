#include "contact/envelope/envelope.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "contact/envelope/envelope_format.h"
#include "contact/envelope/envelope_messages.h"
#include "contact/token/token.h"
#include "core/base64.h"
#include "core/random.h"
#include "core/text.h"
#include "core/try.h"
#include "json/reader.h"
#include "json/writer.h"

namespace contact::envelope {
namespace {

core::Status readPayload(const json::Node& node, SarnPayload& out) {
  ASSIGN_OR_RETURN(json::ObjectReader r, json::ObjectReader::of(node));
  r.text("kind", out.Kind);
  r.text("namespace", out.Namespace);
  r.text("target", out.Target);
  r.text("text", out.Text);
  r.text("via", out.Via);
  return r.status();
}

core::Result<SarnEnvelope> readEnvelope(std::string_view text) {
  ASSIGN_OR_RETURN(const json::Node node, json::parse(text));
  ASSIGN_OR_RETURN(json::ObjectReader r, json::ObjectReader::of(node));
  SarnEnvelope e;
  r.integer("v", e.V);
  r.text("alg", e.Alg);
  r.text("ct", e.Ct);
  RETURN_IF_ERROR(r.status());
  return e;
}

core::Result<SarnPacket> readPacket(std::string_view text) {
  ASSIGN_OR_RETURN(const json::Node node, json::parse(text));
  ASSIGN_OR_RETURN(json::ObjectReader r, json::ObjectReader::of(node));
  SarnPacket p;
  r.text("id", p.ID);
  r.text("source", p.Source);
  r.text("kind", p.Kind);
  if (const json::Node* payload = r.member("payload")) {
    if (payload->kind != json::Node::Kind::kObject) {
      r.fail(core::Error("payload: want an object"));
    } else if (core::Status st = readPayload(*payload, p.Payload.emplace()); !st) {
      r.fail(core::Error::wrap("payload: ", std::move(st).error()));
    }
  }
  r.integer("at", p.At);
  RETURN_IF_ERROR(r.status());
  return p;
}

// The checks of openEnvelope around the one step that differs between its overloads: turning the
// "ct" of an "aes-256-gcm" envelope into packet JSON.
template <class OpenToken>
core::Result<Opened> openWith(std::string_view text, OpenToken&& openToken) {
  ASSIGN_OR_RETURN(SarnEnvelope envelope, readEnvelope(core::trimSpace(text)), kWrapEnvelopeJson);
  if (envelope.V != kEnvelopeVersion) return core::errorfv(kErrEnvelopeVersion, envelope.V);
  std::string packetJson;
  if (envelope.Alg == kAlgNone) {
    ASSIGN_OR_RETURN(packetJson, core::base64Decode(envelope.Ct), kWrapCtBase64);
  } else if (envelope.Alg == kAlgAes256Gcm) {
    ASSIGN_OR_RETURN(packetJson, openToken(envelope.Ct), kWrapGcmOpen);
  } else {
    return core::errorfv(kErrOpenUnknownAlg, core::quote(envelope.Alg));
  }
  ASSIGN_OR_RETURN(SarnPacket packet, readPacket(packetJson), kWrapPacketJson);
  if (packet.ID.empty() || packet.Source.empty() || packet.Kind.empty() || !packet.Payload)
    return core::fail(std::string(kErrPacketFields));
  return Opened{std::move(envelope), std::move(packet)};
}

// The steps of sealEnvelope around the one that differs between its overloads: sealing the
// packet JSON of an "aes-256-gcm" envelope.
template <class SealToken>
core::Result<std::string> sealWith(std::string_view alg, std::string_view password, const SarnPacket& packet,
                                   SealToken&& sealToken) {
  const std::string packetJson = json::encode(toJSON(packet));
  SarnEnvelope envelope{kEnvelopeVersion, std::string(alg), {}};
  if (alg == kAlgNone) {
    envelope.Ct = core::base64Encode(packetJson);
  } else if (alg == kAlgAes256Gcm) {
    if (password.empty()) return core::fail(std::string(kErrNeedPassword));
    ASSIGN_OR_RETURN(envelope.Ct, sealToken(packetJson));
  } else {
    return core::errorfv(kErrSealUnknownAlg, core::quote(alg));
  }
  return json::encode(toJSON(std::move(envelope)));
}

}  // namespace

json::Record toJSON(const SarnPayload& payload) {
  json::Record r;
  r.add("kind", payload.Kind)
      .addOmitEmpty("namespace", payload.Namespace)
      .addOmitEmpty("target", payload.Target)
      .add("text", payload.Text)
      .addOmitEmpty("via", payload.Via);
  return r;
}

json::Record toJSON(const SarnPacket& packet) {
  json::Record r;
  r.add("id", packet.ID)
      .add("source", packet.Source)
      .add("kind", packet.Kind)
      .add("payload", packet.Payload ? json::Value(toJSON(*packet.Payload)) : json::Value(nullptr))
      .add("at", packet.At);
  return r;
}

json::Record toJSON(const SarnEnvelope& envelope) { return toJSON(SarnEnvelope(envelope)); }

json::Record toJSON(SarnEnvelope&& envelope) {
  json::Record r;
  r.add("v", envelope.V).add("alg", std::move(envelope.Alg)).add("ct", std::move(envelope.Ct));
  return r;
}

SarnPacket buildPacket(std::string_view source, std::string_view kind, SarnPayload& payload, std::int64_t at) {
  if (payload.Namespace.empty()) payload.Namespace = kDefaultNamespace;
  std::array<std::uint8_t, 8> id{};
  core::randomBytes(id);
  SarnPacket packet;
  packet.ID = fmt::format("pc-{}-{}", at, core::hexLower(id));
  packet.Source = source;
  packet.Kind = kind;
  packet.Payload = payload;
  packet.At = at;
  return packet;
}

core::Result<std::string> sealEnvelope(std::string_view alg, std::string_view password, const SarnPacket& packet) {
  return sealWith(alg, password, packet, [password](std::string_view plain) { return token::gcmEncrypt(password, plain); });
}

core::Result<std::string> sealEnvelope(std::string_view alg, const token::LazyKey& key, const SarnPacket& packet) {
  return sealWith(alg, key.password(), packet, [&key](std::string_view plain) { return token::gcmEncrypt(key, plain); });
}

core::Result<Opened> openEnvelope(std::string_view text, std::string_view password) {
  return openWith(text, [password](std::string_view ct) { return token::gcmDecrypt(password, ct); });
}

core::Result<Opened> openEnvelope(std::string_view text, const token::LazyKey& key) {
  return openWith(text, [&key](std::string_view ct) { return token::gcmDecrypt(key, ct); });
}

}  // namespace contact::envelope
