// Tokens and envelopes against a second implementation of the wire formats
// (scripts/interop_tool.py, on Python's `cryptography`): its committed fixtures open here, and
// what this code seals opens there.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contact/envelope/envelope.h"
#include "contact/envelope/envelope_format.h"
#include "contact/token/token.h"
#include "contact/token/token_messages.h"
#include "core/text.h"
#include "json/object_reader.h"
#include "json/writer.h"
#include "support/child_process.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace contact::envelope {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(VWA_SOURCE_DIR) / "tests" / "fixtures" / "interop";
const fs::path kTool = fs::path(VWA_SOURCE_DIR) / "scripts" / "interop_tool.py";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// the failure shows in the caller's checks.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct TokenFixture {
  std::string file, password, plaintext;
};
struct EnvelopeFixture {
  std::string file, alg, password, packetJson;
};
struct Manifest {
  std::vector<TokenFixture> tokens;
  std::vector<EnvelopeFixture> envelopes;
};

// Reads every element of the list at the cursor as one fixture record.
template <class Fixture, class Declare>
core::Status readList(json::Cursor& c, std::vector<Fixture>& out, Declare declare) {
  // A member of another kind is reported as a failure before any element is read.
  if (c.peek() != json::Kind::kArray) return core::fail("want a list");
  core::Status status = core::ok();
  const bool read = c.readArray([&] {
    Fixture f;
    json::ObjectReader r;
    declare(r, f);
    if (!r.readFrom(c)) return false;
    // Keeps the first failed record's status: once status is a failure, later records no longer
    // replace it, though they are still read and appended.
    if (status) status = r.status();
    out.push_back(f);
    return true;
  });
  // The collected status counts only if the list was read to its end; when reading broke off, ok
  // is returned here.
  return read ? status : core::ok();
}

// Each list gets a callback that fills its vector in m. The callbacks hold m by reference and are
// named locals, so both outlast the decode call that runs them.
Manifest loadManifest() {
  Manifest m;
  const std::string text = readFile(kFixtures / "manifest.json");
  auto tokens = [&m](json::Cursor& c) {
    return readList(c, m.tokens, [](json::ObjectReader& r, TokenFixture& f) {
      r.text("file", f.file);
      r.text("password", f.password);
      r.text("plaintext", f.plaintext);
    });
  };
  auto envelopes = [&m](json::Cursor& c) {
    return readList(c, m.envelopes, [](json::ObjectReader& r, EnvelopeFixture& f) {
      r.text("file", f.file);
      r.text("alg", f.alg);
      r.text("password", f.password);
      r.text("packet_json", f.packetJson);
    });
  };
  json::ObjectReader r;
  r.value("tokens", tokens);
  r.value("envelopes", envelopes);
  // This function returns a value, so ASSERT cannot be used. A failed decode is recorded and the
  // manifest returned as far as it got; the callers check the counts.
  EXPECT_THAT(json::decode(text, r), IsOk());
  return m;
}

TEST(InteropFixturesTest, TokensOpen) {
  const Manifest m = loadManifest();
  // Without this check an empty list would let the loop below pass having tested nothing.
  ASSERT_GE(m.tokens.size(), 6u);
  for (const TokenFixture& f : m.tokens) {
    SCOPED_TRACE(f.file);
    const std::string token = readFile(kFixtures / f.file);
    EXPECT_THAT(token::gcmDecrypt(token::LazyKey(f.password), token), testing::Optional(f.plaintext));
    // One added character makes the password wrong, which must end in failed authentication and
    // not in garbled plaintext.
    EXPECT_THAT(token::gcmDecrypt(token::LazyKey(f.password + "x"), token),
                HasErrorText(std::string(token::kErrAuthFailed)));
  }
}

TEST(InteropFixturesTest, EnvelopesOpenToTheSamePacketBytes) {
  const Manifest m = loadManifest();
  ASSERT_EQ(m.envelopes.size(), 2u);
  for (const EnvelopeFixture& f : m.envelopes) {
    SCOPED_TRACE(f.file);
    const std::string text = readFile(kFixtures / f.file);
    const core::Result<Opened> opened = openEnvelope(text, token::LazyKey(f.password));
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(opened->envelope.Alg, f.alg);
    // Written again by this code, the packet is the same bytes the other side sealed.
    EXPECT_EQ(json::encode(toJSON(opened->packet)), f.packetJson);
    // Only "none" seals the same packet to the same text each time. The fixture file has one more
    // byte after the envelope, which is cut off before comparing.
    if (f.alg == kAlgNone) {
      EXPECT_THAT(sealEnvelope(kAlgNone, token::LazyKey(""), opened->packet),
                  testing::Optional(text.substr(0, text.size() - 1)));
    }
  }
}

// The interpreter, when it has the `cryptography` package; empty otherwise.
std::string pythonWithCryptography() {
  // With no PATH set, only /usr/bin is searched.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "python3";
    // Directories without an executable python3 are skipped, but the first one found decides: if
    // it lacks the package, later directories are not tried.
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    core::Result<testing_support::ChildProcess> probe =
        testing_support::ChildProcess::start(candidate.string(), {"-c", "import cryptography"});
    if (!probe) return "";
    const core::Result<testing_support::ExitStatus> st = probe->wait(30s);
    return st && *st == testing_support::ExitStatus::exitedWith(0) ? candidate.string() : "";
  }
  return "";
}

// Runs the tool on `input` (written to a file) and returns its standard output.
core::Result<std::string> runTool(const std::string& python, const std::vector<std::string>& args,
                                  const std::string& input) {
  // Lives until the function returns, so the input file is there for as long as the tool is being
  // waited for.
  testing_support::TempDir dir;
  const fs::path in = dir / "input";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before the tool starts reading it.
  std::ofstream(in, std::ios::binary) << input;
  // The order is script, then the subcommand with its password, then the input path last.
  std::vector<std::string> argv = {kTool.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(in.string());
  core::Result<testing_support::ChildProcess> child = testing_support::ChildProcess::start(python, argv);
  if (!child) return std::unexpected(child.error());
  const core::Result<testing_support::ExitStatus> st = child->wait(60s);
  if (!st) return std::unexpected(st.error());
  // Another exit status becomes an error carrying the tool's standard error, so a failed match can
  // show what went wrong there.
  if (*st != testing_support::ExitStatus::exitedWith(0)) return core::fail("tool failed: " + child->stderrText());
  return child->stdoutText();
}

TEST(InteropToolTest, TheOtherImplementationOpensWhatThisCodeSeals) {
  const std::string python = pythonWithCryptography();
  if (python.empty()) GTEST_SKIP() << "python3 with the cryptography package is not installed";

  // Neither text is plain ASCII, and \x01\xff makes the plaintext invalid UTF-8: password and
  // content must pass through both sides as raw bytes.
  const std::string password = "密码 pool-secret";
  const std::string plain = "bytes \x01\xff and text 中文 <>&";
  const core::Result<std::string> sealedToken = token::gcmEncrypt(token::LazyKey(password), plain);
  ASSERT_THAT(sealedToken, IsOk());
  EXPECT_THAT(runTool(python, {"open-token", password}, *sealedToken), testing::Optional(plain));

  // The namespace is empty for buildPacket to fill in. The <, >, &, emoji and U+2028 are
  // characters that JSON writers may escape differently, so the byte comparison below is a strict
  // one.
  SarnPayload payload{"message", "", "<ops> & dev", "你好 <b>world</b> & 🚀\u2028", "vorn-web-agent"};
  const SarnPacket packet = buildPacket("agent-1", "message", payload, 1765000000999);
  const std::string packetJson = json::encode(toJSON(packet));
  for (const std::string_view alg : {kAlgNone, kAlgAes256Gcm}) {
    SCOPED_TRACE(alg);
    const core::Result<std::string> text = sealEnvelope(alg, token::LazyKey(password), packet);
    ASSERT_THAT(text, IsOk());
    // The envelope is handed over with a line feed after it, and the tool must print exactly the
    // packet JSON that was sealed.
    EXPECT_THAT(runTool(python, {"open-envelope", password}, *text + "\n"), testing::Optional(packetJson));
  }

  // And the other way round, for a token sealed there just now.
  const core::Result<std::string> theirs = runTool(python, {"seal-token", password}, plain);
  ASSERT_THAT(theirs, IsOk());
  EXPECT_THAT(token::gcmDecrypt(token::LazyKey(password), *theirs), testing::Optional(plain));
}

}  // namespace
}  // namespace contact::envelope
