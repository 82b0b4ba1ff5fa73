// The record answered for one envelope file written by a send.
#pragma once

#include <string>

#include "json/value.h"

namespace contact::media {

struct ContactRecord {
  std::string File;    // the file's name, without directory
  std::string Dir;     // the directory it was written into
  std::string Alg;     // pool sends only; omitted from JSON when empty
  std::string SHA256;  // pool sends only, 64 lowercase hex digits; omitted when empty
  std::string Mode;    // filled by the send endpoint
  std::string Why;     // filled by the send endpoint
};

// {"file","dir"[,"alg"][,"sha256"],"mode","why"} in this order.
json::Record toJSON(const ContactRecord& record);

}  // namespace contact::media
