/*
 * Checks how packets are built, written as JSON, sealed into envelope text and opened again. One
 * sample packet and its exact JSON bytes serve most tests: sealing must produce them and opening
 * must give them back. Envelopes with malformed content are put together by hand, since
 * sealEnvelope takes a packet record and could not make them. The tables tell apart errors whose
 * whole text is fixed from those where only the leading prefix is.
 */
#include "contact/envelope/envelope.h"

#include <regex>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope_format.h"
#include "contact/envelope/envelope_messages.h"
#include "contact/token/token.h"
#include "contact/token/token_messages.h"
#include "core/base64.h"
#include "core/text.h"
#include "json/writer.h"
#include "support/result_matchers.h"

namespace contact::envelope {
namespace {

using testing::StartsWith;

// Makes an owning string of a view, so that message constants can be joined with + and stored in
// the case tables.
std::string s(std::string_view v) { return std::string(v); }

// The message constants reach this as run-time views, so they go through vformat, not the
// compile-time checked fmt::format. Inside the function each argument has a name and is an lvalue,
// which make_format_args can refer to even when the caller passed a literal such as 0.
template <class... Args>
std::string format(std::string_view f, Args&&... args) {
  return fmt::vformat(f, fmt::make_format_args(args...));
}

// The target is left empty so that its omission shows in the JSON, and the text holds <, > and &
// so that their escapes do. A change here must be matched in kSampleJson.
SarnPacket samplePacket() {
  SarnPayload payload{"task", "default", "", "check <a> & <b>", "vorn-web-agent"};
  return SarnPacket{"pc-1765000000000-00112233aabbccdd", "agent-7", "task", payload, 1765000000000};
}

constexpr std::string_view kSampleJson =
    R"({"id":"pc-1765000000000-00112233aabbccdd","source":"agent-7","kind":"task",)"
    R"("payload":{"kind":"task","namespace":"default","text":"check \u003ca\u003e \u0026 \u003cb\u003e",)"
    R"("via":"vorn-web-agent"},"at":1765000000000})";

// Builds the envelope text without sealEnvelope, so a test of sealing has something independent to
// compare with, and packetJson may be any text, even one that is not JSON.
std::string noneEnvelope(std::string_view packetJson) {
  return R"({"v":1,"alg":"none","ct":")" + core::base64Encode(packetJson) + R"("})";
}

TEST(EnvelopeJsonTest, RecordsAreWrittenInDeclaredOrderWithOmissions) {
  EXPECT_EQ(json::encode(toJSON(samplePacket())), kSampleJson);

  // Empty namespace, target and via are left out, whereas empty kind and text are still written. A
  // negative time is written as it stands.
  SarnPacket bare{"i", "s", "k", SarnPayload{}, -5};
  EXPECT_EQ(json::encode(toJSON(bare)),
            R"({"id":"i","source":"s","kind":"k","payload":{"kind":"","text":""},"at":-5})");
  // A packet without a payload writes null; the member is not dropped as an empty namespace is.
  bare.Payload.reset();
  EXPECT_EQ(json::encode(toJSON(bare)), R"({"id":"i","source":"s","kind":"k","payload":null,"at":-5})");
  EXPECT_EQ(json::encode(toJSON(SarnPayload{"k", "n", "t", "x", "v"})),
            R"({"kind":"k","namespace":"n","target":"t","text":"x","via":"v"})");
  EXPECT_EQ(json::encode(toJSON(SarnEnvelope{1, "none", ""})), R"({"v":1,"alg":"none","ct":""})");
}

// buildPacket writes the default namespace into the payload it is given, so the payloads here are
// not const and are inspected after the call as well as in the packet.
TEST(BuildPacketTest, FillsTheDefaultNamespaceAndARandomId) {
  SarnPayload payload{"task", "", "", "hello", ""};
  const SarnPacket a = buildPacket("src", "task", payload, 1765000000123);
  EXPECT_EQ(payload.Namespace, kDefaultNamespace);  // the caller's record shows it
  ASSERT_TRUE(a.Payload.has_value());
  EXPECT_EQ(a.Payload->Namespace, kDefaultNamespace);
  EXPECT_EQ(a.Source, "src");
  EXPECT_EQ(a.Kind, "task");
  EXPECT_EQ(a.At, 1765000000123);
  // The id is "pc-", the time passed in, and 16 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(a.ID, std::regex("pc-1765000000123-[0-9a-f]{16}"))) << a.ID;

  SarnPayload named{"task", "ops", "", "", ""};
  const SarnPacket b = buildPacket("src", "task", named, 1765000000123);
  EXPECT_EQ(named.Namespace, "ops");
  // Both packets were given the same time, so only the random digits can make the ids differ.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_TRUE(std::regex_match(b.ID, std::regex("pc-1765000000123-[0-9a-f]{16}"))) << b.ID;
}

TEST(SealEnvelopeTest, NoneIsBase64OfThePacketJson) {
  const core::Result<std::string> a = sealEnvelope(kAlgNone, token::LazyKey(""), samplePacket());
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a, noneEnvelope(kSampleJson));
  // Under "none" the password plays no part: another one gives the same text, and the envelope
  // opens below with a third.
  EXPECT_THAT(sealEnvelope(kAlgNone, token::LazyKey("ignored password"), samplePacket()), testing::Optional(*a));
  const core::Result<Opened> opened = openEnvelope(*a, token::LazyKey("any"));
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened->packet.Payload->Text, "check <a> & <b>");
  EXPECT_EQ(opened->envelope.Alg, kAlgNone);
}

TEST(SealEnvelopeTest, AesSealsDifferentlyEachTimeAndOpens) {
  // Sealing with AES refuses an empty password outright, unlike opening, where it ends in a failed
  // authentication further down.
  EXPECT_THAT(sealEnvelope(kAlgAes256Gcm, token::LazyKey(""), samplePacket()), HasErrorText(s(kErrNeedPassword)));
  const core::Result<std::string> a = sealEnvelope(kAlgAes256Gcm, token::LazyKey("pw"), samplePacket());
  const core::Result<std::string> b = sealEnvelope(kAlgAes256Gcm, token::LazyKey("pw"), samplePacket());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // The same packet and password give different texts, so AES results cannot be compared with a
  // fixed string. What is compared instead is the packet found after opening.
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, StartsWith(R"({"v":1,"alg":"aes-256-gcm","ct":")"));
  for (const std::string* text : {&*a, &*b}) {
    const core::Result<Opened> opened = openEnvelope(*text, token::LazyKey("pw"));
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(json::encode(toJSON(opened->packet)), kSampleJson);
  }
  // An empty password opens nothing sealed under another: authentication, not a password message.
  EXPECT_THAT(openEnvelope(*a, token::LazyKey("")), HasErrorText(s(kWrapGcmOpen) + s(token::kErrAuthFailed)));
  EXPECT_THAT(openEnvelope(*a, token::LazyKey("PW")), HasErrorText(s(kWrapGcmOpen) + s(token::kErrAuthFailed)));
}

TEST(SealEnvelopeTest, OnlyTheTwoAlgorithmNamesExactly) {
  // Names are matched byte for byte: no case folding and no trimming, as "none " shows. The line
  // feed and the lone byte 0xff check that the name is quoted in the message.
  for (const std::string_view alg :
       {"NONE", "None", "AES-256-GCM", "Aes-256-gcm", "", "aes256gcm", "none ", "rot13\n", "\xff"}) {
    SCOPED_TRACE(core::quote(alg));
    EXPECT_THAT(sealEnvelope(alg, token::LazyKey("pw"), samplePacket()),
                HasErrorText(format(kErrSealUnknownAlg, core::quote(alg))));
  }
  // The loop builds its expectation from kErrSealUnknownAlg and would follow a change of wording;
  // this literal pins the text itself.
  EXPECT_THAT(sealEnvelope("", token::LazyKey("pw"), samplePacket()),
              HasErrorText("未知 alg \"\"（已知：none / aes-256-gcm）"));
}

// One envelope text and its outcome. The members own their strings because the cases are joined
// together at run time.
struct OpenCase {
  std::string name;
  std::string text;
  std::string want;         // empty: opens; else the whole message, or
  bool prefixOnly = false;  // a wrapping prefix followed by the reader's own text
};

// kGood is a whole envelope that opens; kGoodCt is its ct value alone, for cases that spell out
// the other members. With a good ct, a failure can only come from the member being varied.
const std::string kGood = noneEnvelope(kSampleJson);
const std::string kGoodCt = core::base64Encode(kSampleJson);

// The cases also fix the order of the checks: version 2 with alg "rot13" reports the version, so
// that is checked before the algorithm. Both null and {} read as version 0 and fail there, not as
// JSON errors. A ct of "::" splits into three empty parts, passes the count of parts and fails on
// the lengths 0 and 0.
std::vector<OpenCase> openCases() {
  return {
      {"bare", kGood, ""},
      {"trailing line feed", kGood + "\n", ""},
      {"trailing CRLF", kGood + "\r\n", ""},
      {"leading spaces and tabs", "  \t" + kGood, ""},
      {"Unicode white space around", "\u3000\u00a0" + kGood + "\u0085\u2028", ""},
      {"capitalised member names", R"({"V":1,"ALG":"none","Ct":")" + kGoodCt + R"("})", ""},
      {"extra member", R"({"v":1,"alg":"none","ct":")" + kGoodCt + R"(","x":[1,{}]})", ""},
      {"byte-order mark", "\ufeff" + kGood, s(kWrapEnvelopeJson), true},
      {"empty text", "", s(kWrapEnvelopeJson), true},
      {"array", "[]", s(kWrapEnvelopeJson), true},
      {"object then more", kGood + "x", s(kWrapEnvelopeJson), true},
      {"two objects", kGood + kGood, s(kWrapEnvelopeJson), true},
      {"v as 1.0", R"({"v":1.0,"alg":"none","ct":")" + kGoodCt + R"("})", s(kWrapEnvelopeJson), true},
      {"v as string", R"({"v":"1","alg":"none","ct":")" + kGoodCt + R"("})", s(kWrapEnvelopeJson), true},
      {"v beyond int64", R"({"v":9223372036854775808,"alg":"none","ct":""})", s(kWrapEnvelopeJson), true},
      {"alg as number", R"({"v":1,"alg":1,"ct":""})", s(kWrapEnvelopeJson), true},
      {"ct as list", R"({"v":1,"alg":"none","ct":[]})", s(kWrapEnvelopeJson), true},
      {"null", "null", format(kErrEnvelopeVersion, 0)},
      {"empty object", "{}", format(kErrEnvelopeVersion, 0)},
      {"version 2 with unknown alg", R"({"v":2,"alg":"rot13","ct":"x"})", format(kErrEnvelopeVersion, 2)},
      {"negative version", R"({"v":-1,"alg":"none","ct":""})", format(kErrEnvelopeVersion, -1)},
      {"alg in capitals", R"({"v":1,"alg":"NONE","ct":")" + kGoodCt + R"("})",
       format(kErrOpenUnknownAlg, core::quote("NONE"))},
      {"alg empty", R"({"v":1,"ct":")" + kGoodCt + R"("})", format(kErrOpenUnknownAlg, core::quote(""))},
      {"alg with a control character", R"({"v":1,"alg":"none\u0007","ct":""})",
       format(kErrOpenUnknownAlg, R"("none\a")")},
      {"ct not Base64", R"({"v":1,"alg":"none","ct":"eyJ9 "})", s(kWrapCtBase64), true},
      {"ct url-safe", R"({"v":1,"alg":"none","ct":"e_J9"})", s(kWrapCtBase64), true},
      {"empty ct", R"({"v":1,"alg":"none","ct":""})", s(kWrapPacketJson), true},
      {"token of one part", R"({"v":1,"alg":"aes-256-gcm","ct":"abc"})", s(kWrapGcmOpen) + s(token::kErrTokenParts)},
      {"token of empty parts", R"({"v":1,"alg":"aes-256-gcm","ct":"::"})",
       s(kWrapGcmOpen) + format(token::kErrIvTagLength, 0, 0)},
  };
}

TEST(OpenEnvelopeTest, TextCases) {
  for (const OpenCase& c : openCases()) {
    SCOPED_TRACE(c.name);
    const core::Result<Opened> r = openEnvelope(c.text, token::LazyKey("pw"));
    if (c.want.empty()) {
      // Each case that opens carries the sample packet, so one expected JSON text serves them all.
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(json::encode(toJSON(r->packet)), kSampleJson);
      EXPECT_EQ(r->envelope.V, 1);
      EXPECT_EQ(r->envelope.Alg, kAlgNone);
    } else if (c.prefixOnly) {
      EXPECT_THAT(r, HasErrorText(StartsWith(c.want)));
      // Stops before error() is called on a result that holds a value. The wrapped error must also
      // keep the reader's own error as its cause, not just its text.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().cause(), nullptr);
    } else {
      EXPECT_THAT(r, HasErrorText(c.want));
    }
  }
}

// Views are enough here, as the members point at literals and named constants; this also lets the
// table be constexpr.
struct PacketCase {
  std::string_view name;
  std::string_view packetJson;
  std::string_view want;  // empty: opens; kWrapPacketJson: a prefix
};

// A member of the wrong JSON type is a reading error under kWrapPacketJson. A packet that reads
// well but has no id, source, kind or payload gives kErrPacketFields, and so does null. An empty
// payload object counts as present, and "at" may be missing.
constexpr PacketCase kPacketCases[] = {
    {"payload null", R"({"id":"i","source":"s","kind":"k","payload":null,"at":1})", kErrPacketFields},
    {"payload missing", R"({"id":"i","source":"s","kind":"k","at":1})", kErrPacketFields},
    {"empty id", R"({"id":"","source":"s","kind":"k","payload":{}})", kErrPacketFields},
    {"empty source", R"({"id":"i","source":"","kind":"k","payload":{}})", kErrPacketFields},
    {"no kind", R"({"id":"i","source":"s","payload":{}})", kErrPacketFields},
    {"null packet", "null", kErrPacketFields},
    {"payload a string", R"({"id":"i","source":"s","kind":"k","payload":"p"})", kWrapPacketJson},
    {"payload a list", R"({"id":"i","source":"s","kind":"k","payload":[]})", kWrapPacketJson},
    {"payload text a number", R"({"id":"i","source":"s","kind":"k","payload":{"text":1}})", kWrapPacketJson},
    {"at with a fraction", R"({"id":"i","source":"s","kind":"k","payload":{},"at":1.5})", kWrapPacketJson},
    {"at as string", R"({"id":"i","source":"s","kind":"k","payload":{},"at":"1"})", kWrapPacketJson},
    {"packet a list", "[]", kWrapPacketJson},
    {"not JSON", "id=i", kWrapPacketJson},
    {"empty payload, no at", R"({"id":"i","source":"s","kind":"k","payload":{}})", ""},
    {"white space around", " \n{\"id\":\"i\",\"source\":\"s\",\"kind\":\"k\",\"payload\":{}}\n ", ""},
};

TEST(OpenEnvelopeTest, PacketChecks) {
  for (const PacketCase& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    // The packets travel under "none", so the empty password does not get in the way of the packet
    // checks.
    const core::Result<Opened> r = openEnvelope(noneEnvelope(c.packetJson), token::LazyKey(""));
    if (c.want.empty()) {
      ASSERT_THAT(r, IsOk());
      // The cases that open have no "at" member, which reads as 0.
      EXPECT_EQ(r->packet.At, 0);
      EXPECT_TRUE(r->packet.Payload.has_value());
    } else if (c.want == kWrapPacketJson) {
      EXPECT_THAT(r, HasErrorText(StartsWith(s(kWrapPacketJson))));
    } else {
      EXPECT_THAT(r, HasErrorText(s(c.want)));
    }
  }
}

TEST(OpenEnvelopeTest, PacketMembersFollowTheReadingRules) {
  const core::Result<Opened> r = openEnvelope(
      noneEnvelope(R"({"ID":"first","id":"exact","Source":"s","KIND":"k","kind":"task","kind":"message",)"
                   R"("payload":{"Text":"\u003c\u00e9\ud83d\ude00","NameSpace":"ns","via":null,"x":1},"at":-7})"),
      token::LazyKey(""));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->packet.ID, "exact");
  EXPECT_EQ(r->packet.Source, "s");
  EXPECT_EQ(r->packet.Kind, "message");  // the last duplicate counts
  EXPECT_EQ(r->packet.At, -7);
  EXPECT_EQ(r->packet.Payload->Text, "<é😀");
  EXPECT_EQ(r->packet.Payload->Namespace, "ns");
  EXPECT_EQ(r->packet.Payload->Via, "");
}

TEST(OpenEnvelopeTest, LazyKeyOpensSeveralEnvelopes) {
  const core::Result<std::string> a = sealEnvelope(kAlgAes256Gcm, token::LazyKey("pw"), samplePacket());
  const core::Result<std::string> b = sealEnvelope(kAlgAes256Gcm, token::LazyKey("pw"), samplePacket());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // One key object serves several envelopes, among them one under "none" that needs no key.
  const token::LazyKey key("pw");
  for (const std::string& text : {*a, *b, kGood}) EXPECT_THAT(openEnvelope(text, key), IsOk());
  const token::LazyKey wrong("wrong");
  EXPECT_THAT(openEnvelope(*a, wrong), HasErrorText(s(kWrapGcmOpen) + s(token::kErrAuthFailed)));
  // A key that has just failed on an AES envelope still opens one under "none", where the password
  // is not used.
  EXPECT_THAT(openEnvelope(kGood, wrong), IsOk());
}

}  // namespace
}  // namespace contact::envelope
