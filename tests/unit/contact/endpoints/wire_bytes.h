// A reply as the wire carries it, for comparing spooled replies with whole ones.
#pragma once

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "http/reply.h"

namespace contact::endpoints {

// The reply with its file (read whole from its start) and its tail moved into the body.
inline http::Reply onTheWire(http::Reply r) {
  if (r.file) {
    std::string bytes(r.file->size(), '\0');
    for (std::size_t at = 0; at < bytes.size();) {
      const core::Result<std::size_t> n = r.file->read(at, std::span<char>(bytes).subspan(at));
      EXPECT_TRUE(n && *n > 0) << "the file ends at " << at << " of " << bytes.size();
      if (!n || *n == 0) break;
      at += *n;
    }
    r.body += bytes;
    r.file.reset();
  }
  r.body += r.tail;
  r.tail.clear();
  return r;
}

}  // namespace contact::endpoints
