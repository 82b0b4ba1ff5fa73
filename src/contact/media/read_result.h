// What a read of either medium returns: the envelopes that opened and the files that did not,
// each list in file-name order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace contact::media {

struct ReadEntry {
  std::string Alg;     // the envelope's algorithm as read
  std::string File;    // name without directory
  json::Value Packet;  // the packet record as JSON
};

struct BadEntry {
  std::string File;
  std::string Reason;  // the failure's text
  std::string Stage;   // pool reads: kStageRead or kStageEnvelope; direct reads: empty (no member)
};

inline constexpr std::string_view kStageRead = "read";
inline constexpr std::string_view kStageEnvelope = "envelope";

struct ReadResult {
  std::vector<ReadEntry> Entries;
  std::vector<BadEntry> Bad;
};

// {"bad":[...],"count":<entries>,"entries":[{"alg","file","packet"}...]}; a bad entry is
// {"file","reason"[,"stage"]}.
json::Value toJSON(const ReadResult& result);

// Appends the encoding of one envelope entry, {"alg","file","packet"}, exactly as toJSON writes it.
void encodeEntryTo(std::string& out, const ReadEntry& entry);
// Appends the encoding of one bad entry, {"file","reason"[,"stage"]}, exactly as toJSON writes it.
void encodeBadEntryTo(std::string& out, const BadEntry& bad);

}  // namespace contact::media
