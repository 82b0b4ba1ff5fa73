// Packets and envelopes: the records other programs read and write as files, and the three
// operations on them: buildPacket, sealEnvelope, openEnvelope.
//
// Written form (compact JSON, members in declared order, "<" ">" "&" escaped):
//   envelope {"v":1,"alg":"none"|"aes-256-gcm","ct":"..."}
//   packet   {"id":..,"source":..,"kind":..,"payload":{..}|null,"at":<ms>}
//   payload  {"kind":..,["namespace":..],["target":..],"text":..,["via":..]}  ([..]: omitted when empty)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/value.h"

namespace contact::token {
class LazyKey;
}

namespace contact::envelope {

struct SarnPayload {
  std::string Kind;
  std::string Namespace;  // omitted when empty
  std::string Target;     // omitted when empty
  std::string Text;
  std::string Via;  // omitted when empty
};

struct SarnPacket {
  std::string ID;
  std::string Source;
  std::string Kind;
  std::optional<SarnPayload> Payload;  // written as null when absent
  std::int64_t At = 0;
};

struct SarnEnvelope {
  std::int64_t V = 0;
  std::string Alg;
  std::string Ct;
};

json::Record toJSON(const SarnPayload& payload);
json::Record toJSON(const SarnPacket& packet);
json::Record toJSON(const SarnEnvelope& envelope);
json::Record toJSON(SarnEnvelope&& envelope);  // takes the texts over instead of copying them

// Fills "default" into an empty payload namespace (in the caller's payload) and returns a packet
// with the id "pc-<at>-<16 random hex digits>".
SarnPacket buildPacket(std::string_view source, std::string_view kind, SarnPayload& payload, std::int64_t at);

// The envelope text (no line feed) of `packet` under "none" or "aes-256-gcm"; an "aes-256-gcm"
// seal derives its key through `key`, so that the sends sharing it (those of a process under its
// configured password) share one derivation. "none" never derives.
[[nodiscard]] core::Result<std::string> sealEnvelope(std::string_view alg, const token::LazyKey& key,
                                                     const SarnPacket& packet);

struct Opened {
  SarnEnvelope envelope;
  SarnPacket packet;
};

// Trims Unicode white space, reads and checks the envelope, opens it and reads the packet. The key
// of an "aes-256-gcm" envelope is derived through `key`, so that the opens of one request share
// one derivation.
[[nodiscard]] core::Result<Opened> openEnvelope(std::string_view text, const token::LazyKey& key);

}  // namespace contact::envelope
