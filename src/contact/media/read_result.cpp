#include "contact/media/read_result.h"

#include <cstdint>

namespace contact::media {

json::Value toJSON(const ReadResult& result) {
  json::Array bad;
  bad.reserve(result.bad.size());
  for (const BadEntry& b : result.bad) {
    json::Object o{{"file", b.file}, {"reason", b.reason}};
    if (!b.stage.empty()) o.emplace("stage", b.stage);
    bad.emplace_back(std::move(o));
  }
  json::Array entries;
  entries.reserve(result.entries.size());
  for (const ReadEntry& e : result.entries) {
    entries.emplace_back(json::Object{{"alg", e.alg}, {"file", e.file}, {"packet", e.packet}});
  }
  return json::Object{{"bad", std::move(bad)},
                      {"count", static_cast<std::int64_t>(result.entries.size())},
                      {"entries", std::move(entries)}};
}

}  // namespace contact::media
