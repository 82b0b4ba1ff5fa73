// Times as the state records write them: RFC 3339 in UTC with whole seconds and the zone as "Z",
// e.g. "2026-01-02T03:04:05Z". The fraction of the second is dropped; the local time zone plays
// no part.
#pragma once

#include <chrono>
#include <string>

namespace core {

std::string rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace core
