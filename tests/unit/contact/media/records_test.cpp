// The JSON of the contact record and of a read result.
#include <gtest/gtest.h>

#include "contact/media/contact_record.h"
#include "contact/media/read_result.h"
#include "json/writer.h"

namespace contact::media {
namespace {

// Members follow the declaration order of the struct, not the alphabet. Only alg and sha256
// disappear when empty; the other four are written as empty strings.
TEST(ContactRecordTest, DeclaredOrderAndEmptyAlgAndHashLeftOut) {
  EXPECT_EQ(
      json::encode(toJSON(ContactRecord{
          .File = "sig-1-0.sarn", .Dir = "q/events", .Alg = {}, .SHA256 = {}, .Mode = "direct", .Why = "explicit"})),
      R"({"file":"sig-1-0.sarn","dir":"q/events","mode":"direct","why":"explicit"})");
  // The raw string needs the delimiter j because the reason ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(
      json::encode(toJSON(ContactRecord{
          .File = "pc-1.sarn", .Dir = "/o", .Alg = "none", .SHA256 = "ab", .Mode = "pool", .Why = "auto(池根可见)"})),
      R"j({"file":"pc-1.sarn","dir":"/o","alg":"none","sha256":"ab","mode":"pool","why":"auto(池根可见)"})j");
  // Mode and why are written even before the endpoint fills them.
  EXPECT_EQ(json::encode(toJSON(ContactRecord{})), R"({"file":"","dir":"","mode":"","why":""})");
}

TEST(ReadResultTest, MembersInKeyOrderAndBadEntriesWithOrWithoutStage) {
  // Empty lists are written as arrays, not as null or left out.
  EXPECT_EQ(json::encode(toJSON(ReadResult{})), R"({"bad":[],"count":0,"entries":[]})");

  ReadResult r;
  r.Entries.push_back({"none", "a.sarn", json::Object{{"id", "x"}}});
  // The packet keeps its own order, z before a, although the members around it are sorted.
  r.Entries.push_back({"aes-256-gcm", "b.sarn", json::Record().add("z", 1).add("a", 2)});
  r.Bad.push_back({"c.sarn", "open c: no such file or directory", std::string(kStageRead)});
  // An empty stage leaves its member out, and angle brackets come out as unicode escapes.
  r.Bad.push_back({"d.sarn", "bad <json>", ""});
  // Four files are listed but count is 2, so it is not the total of good and bad.
  EXPECT_EQ(json::encode(toJSON(r)),
            R"({"bad":[{"file":"c.sarn","reason":"open c: no such file or directory","stage":"read"},)"
            R"({"file":"d.sarn","reason":"bad \u003cjson\u003e"}],"count":2,)"
            R"("entries":[{"alg":"none","file":"a.sarn","packet":{"id":"x"}},)"
            R"({"alg":"aes-256-gcm","file":"b.sarn","packet":{"z":1,"a":2}}]})");
}

}  // namespace
}  // namespace contact::media
