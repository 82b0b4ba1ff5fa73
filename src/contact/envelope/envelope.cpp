/*
 * Turns packets into envelope text and back. Sealing works from the inside out: the packet becomes
 * JSON, that JSON becomes the ct text by Base64 or encryption, and the record around it is encoded
 * last. Opening takes the same layers off in reverse, checking version and algorithm before it
 * touches ct, and the packet's required fields at the end. The key is used only on the encrypted
 * branch, so a "none" envelope works without a password.
 */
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
#include "json/object_reader.h"
#include "json/writer.h"

namespace contact::envelope {
namespace {

// Reads the payload object at the cursor; null leaves the packet without one, and every other
// kind is a failure.
core::Status decodePayload(json::Cursor& cursor, std::optional<SarnPayload>& out) {
  const json::Kind kind = cursor.peek();
  if (kind != json::Kind::kObject) {
    if (!cursor.skipValue()) return core::ok();  // the cursor tells the fault
    if (kind != json::Kind::kNull) return core::fail("payload: want an object");
    // The last occurrence decides: a null after an earlier payload object drops that object, and
    // openEnvelope then refuses the packet for having no payload.
    out.reset();
    return core::ok();
  }
  SarnPayload& payload = out.emplace();  // a later payload replaces an earlier one whole
  json::ObjectReader r;
  r.text("kind", payload.Kind);
  r.text("namespace", payload.Namespace);
  r.text("target", payload.Target);
  r.text("text", payload.Text);
  r.text("via", payload.Via);
  // A false return leaves the fault with the cursor, as above; only what the reader itself holds
  // against a member gets the "payload: " prefix.
  if (!r.readFrom(cursor)) return core::ok();
  RETURN_IF_ERROR(r.status(), "payload: ");
  return core::ok();
}

core::Result<SarnEnvelope> decodeEnvelope(std::string_view text) {
  SarnEnvelope e;
  json::ObjectReader r;
  r.integer("v", e.V);
  r.text("alg", e.Alg);
  r.text("ct", e.Ct);
  RETURN_IF_ERROR(json::decode(text, r));
  return e;
}

core::Result<SarnPacket> decodePacket(std::string_view text) {
  SarnPacket p;
  auto payload = [&p](json::Cursor& cursor) { return decodePayload(cursor, p.Payload); };
  json::ObjectReader r;
  r.text("id", p.ID);
  r.text("source", p.Source);
  r.text("kind", p.Kind);
  r.value("payload", payload);
  r.integer("at", p.At);
  RETURN_IF_ERROR(json::decode(text, r));
  return p;
}

}  // namespace

core::Result<Opened> openEnvelope(std::string_view text, const token::LazyKey& key) {
  ASSIGN_OR_RETURN(SarnEnvelope envelope, decodeEnvelope(core::trimSpace(text)), kWrapEnvelopeJson);
  // V starts at 0, so an envelope without "v" is refused here too, reported as version 0.
  if (envelope.V != kEnvelopeVersion) return core::errorfv(kErrEnvelopeVersion, envelope.V);
  std::string packetJson;
  if (envelope.Alg == kAlgNone) {
    ASSIGN_OR_RETURN(packetJson, core::base64Decode(envelope.Ct), kWrapCtBase64);
  } else if (envelope.Alg == kAlgAes256Gcm) {
    ASSIGN_OR_RETURN(packetJson, token::gcmDecrypt(key, envelope.Ct), kWrapGcmOpen);
  } else {
    // An envelope without "alg" also ends here, because Alg is then empty; no algorithm is
    // assumed.
    return core::errorfv(kErrOpenUnknownAlg, core::quote(envelope.Alg));
  }
  ASSIGN_OR_RETURN(SarnPacket packet, decodePacket(packetJson), kWrapPacketJson);
  // Missing and empty count alike: no "id" and "id":"" both fail. The payload need only be
  // present, so "payload":{} passes with its texts empty, and a missing "at" passes as 0.
  if (packet.ID.empty() || packet.Source.empty() || packet.Kind.empty() || !packet.Payload)
    return core::fail(std::string(kErrPacketFields));
  return Opened{std::move(envelope), std::move(packet)};
}

core::Result<std::string> sealEnvelope(std::string_view alg, const token::LazyKey& key, const SarnPacket& packet) {
  const std::string packetJson = json::encode(toJSON(packet));
  SarnEnvelope envelope{kEnvelopeVersion, std::string(alg), {}};
  if (alg == kAlgNone) {
    envelope.Ct = core::base64Encode(packetJson);
  } else if (alg == kAlgAes256Gcm) {
    // Checked before gcmEncrypt, so that an empty password ends with its own message and no
    // encryption is attempted.
    if (key.password().empty()) return core::fail(std::string(kErrNeedPassword));
    ASSIGN_OR_RETURN(envelope.Ct, token::gcmEncrypt(key, packetJson));
  } else {
    return core::errorfv(kErrSealUnknownAlg, core::quote(alg));
  }
  // The move selects the rvalue overload, which takes over the ct text, as long as the whole
  // packet or longer, instead of copying it.
  return json::encode(toJSON(std::move(envelope)));
}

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

// Copies the envelope and hands the temporary to the rvalue overload, so the member order is laid
// down in one place.
json::Record toJSON(const SarnEnvelope& envelope) { return toJSON(SarnEnvelope(envelope)); }

json::Record toJSON(SarnEnvelope&& envelope) {
  json::Record r;
  r.add("v", envelope.V).add("alg", std::move(envelope.Alg)).add("ct", std::move(envelope.Ct));
  return r;
}

SarnPacket buildPacket(std::string_view source, std::string_view kind, SarnPayload& payload, std::int64_t at) {
  // This has to come before the payload is copied into the packet below; otherwise the caller's
  // payload and the packet would disagree on the namespace.
  if (payload.Namespace.empty()) payload.Namespace = kDefaultNamespace;
  // Eight bytes are 64 random bits, which keep the ids of packets built with the same `at` apart.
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

}  // namespace contact::envelope
