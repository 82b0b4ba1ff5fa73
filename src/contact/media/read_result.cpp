#include "contact/media/read_result.h"

#include "json/writer.h"

namespace contact::media {
namespace {

json::Array badArray(const std::vector<BadEntry>& bad) {
  json::Array out;
  out.reserve(bad.size());
  for (const BadEntry& b : bad) {
    json::Object o{{"file", b.File}, {"reason", b.Reason}};
    if (!b.Stage.empty()) o.emplace("stage", b.Stage);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

json::Value toJSON(const ReadResult& result) {
  json::Array entries;
  entries.reserve(result.Entries.size());
  for (const ReadEntry& e : result.Entries) {
    entries.emplace_back(json::Object{{"alg", e.Alg}, {"file", e.File}, {"packet", e.Packet}});
  }
  return json::Object{{"bad", badArray(result.Bad)},
                      {"count", static_cast<std::int64_t>(result.Entries.size())},
                      {"entries", std::move(entries)}};
}

void encodeEntryTo(std::string& out, const ReadEntry& entry) {
  // The keys are written by hand, so their order must stay that of the entry object in toJSON.
  json::Writer(out)
      .beginObject()
      .key("alg")
      .string(entry.Alg)
      .key("file")
      .string(entry.File)
      .key("packet")
      .value(entry.Packet)
      .endObject();
}

void encodeBadEntryTo(std::string& out, const BadEntry& bad) {
  json::Writer w(out);
  w.beginObject().key("file").string(bad.File).key("reason").string(bad.Reason);
  if (!bad.Stage.empty()) w.key("stage").string(bad.Stage);
  w.endObject();
}

}  // namespace contact::media
