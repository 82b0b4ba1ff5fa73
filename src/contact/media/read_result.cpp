#include "contact/media/read_result.h"

#include "json/writer.h"

namespace contact::media {
namespace {

json::Array badArray(const std::vector<BadEntry>& bad) {
  json::Array out;
  out.reserve(bad.size());
  for (const BadEntry& b : bad) {
    json::Object o{{"file", b.file}, {"reason", b.reason}};
    if (!b.stage.empty()) o.emplace("stage", b.stage);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

json::Value toJSON(const ReadResult& result) {
  json::Array entries;
  entries.reserve(result.entries.size());
  for (const ReadEntry& e : result.entries) {
    entries.emplace_back(json::Object{{"alg", e.alg}, {"file", e.file}, {"packet", e.packet}});
  }
  return json::Object{{"bad", badArray(result.bad)},
                      {"count", static_cast<std::int64_t>(result.entries.size())},
                      {"entries", std::move(entries)}};
}

json::Value toJSON(const std::vector<BadEntry>& bad, std::int64_t count) {
  return json::Object{{"bad", badArray(bad)}, {"count", count}, {"entries", json::Array{}}};
}

void encodeEntryTo(std::string& out, const ReadEntry& entry) {
  json::Writer(out).beginObject().key("alg").string(entry.alg).key("file").string(entry.file).key("packet").value(
      entry.packet).endObject();
}

}  // namespace contact::media
