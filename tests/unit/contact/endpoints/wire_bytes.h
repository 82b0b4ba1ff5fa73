// A reply as the wire carries it, for comparing spooled replies with whole ones.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "http/reply.h"

namespace contact::endpoints {

// The reply with its file (read whole from its start) and its tail moved into the body.
inline http::Reply onTheWire(http::Reply r) {
  if (r.file) {
    std::string bytes(r.file->size(), '\0');
    EXPECT_EQ(::pread(r.file->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    r.body += bytes;
    r.file.reset();
  }
  r.body += r.tail;
  r.tail.clear();
  return r;
}

}  // namespace contact::endpoints
