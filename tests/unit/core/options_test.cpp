/*
 * Checks the command line parser against a table of three options and the exact usage listing they
 * produce. Parsing ends in one of two outcomes: the option values with the number of arguments
 * used up, or a text and an exit status for help and errors. The tables go through both, and
 * further tests pin where text values were found and how defaults are quoted.
 */
#include "core/options.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace core {
namespace {

using Kind = OptionSpec::Kind;

constexpr OptionSpec kSpecs[] = {
    {"bind", Kind::kText, "127.0.0.1:1", "listen address"},
    {"api-key", Kind::kText, "", "explicit key"},
    {"auth-print", Kind::kSwitch, "", "print the key"},
};

// Sorted by name, although kSpecs lists bind first; a default is shown only where it is not empty,
// and a switch has no type word after its name.
constexpr std::string_view kUsage =
    "Usage of ./prog:\n"
    "  -api-key string\n"
    "    \texplicit key\n"
    "  -auth-print\n"
    "    \tprint the key\n"
    "  -bind string\n"
    "    \tlisten address (default \"127.0.0.1:1\")\n";

OptionsOutcome parse(std::vector<std::string_view> args) { return parseOptions(kSpecs, "./prog", args); }

struct ValuesCase {
  std::string_view name;
  std::vector<std::string_view> args;
  std::string bind, apiKey, authPrint;
  // How many leading arguments the parser took. A closing -- counts, so "-bind a:1 -- -bind b:2"
  // gives 3, while a lone dash stays with the rest and gives 2.
  std::size_t consumed;
};

TEST(ParseOptionsTest, Values) {
  // A switch reads as "true" or "false" and takes a value only after an equals sign: in
  // "-auth-print false" the word false is the first argument left over.
  const ValuesCase cases[] = {
      {"none", {}, "127.0.0.1:1", "", "false", 0},
      {"one dash, next argument", {"-bind", "h:2"}, "h:2", "", "false", 2},
      {"two dashes, equals", {"--bind=h:3"}, "h:3", "", "false", 1},
      {"equals with empty value", {"-bind="}, "", "", "false", 1},
      {"value may look like an option", {"-api-key", "-bind"}, "127.0.0.1:1", "-bind", "false", 2},
      {"value keeps further equals", {"-api-key=a=b"}, "127.0.0.1:1", "a=b", "false", 1},
      {"last occurrence wins", {"-bind", "a:1", "--bind=b:2"}, "b:2", "", "false", 3},
      {"switch by name", {"-auth-print"}, "127.0.0.1:1", "", "true", 1},
      {"switch never takes the next argument", {"-auth-print", "false", "-bind", "x:1"}, "127.0.0.1:1", "", "true", 1},
      {"switch off again", {"-auth-print", "--auth-print=F"}, "127.0.0.1:1", "", "false", 2},
      {"switch true forms", {"-auth-print=True"}, "127.0.0.1:1", "", "true", 1},
      {"switch 1", {"-auth-print=1"}, "127.0.0.1:1", "", "true", 1},
      {"switch 0", {"-auth-print=0"}, "127.0.0.1:1", "", "false", 1},
      {"stops at a non-option", {"serve", "-bind", "x:1"}, "127.0.0.1:1", "", "false", 0},
      {"a lone dash is not an option", {"-bind", "a:1", "-", "-bind", "b:2"}, "a:1", "", "false", 2},
      {"stops after --", {"-bind", "a:1", "--", "-bind", "b:2"}, "a:1", "", "false", 3},
      {"unknown options after the stop are ignored", {"--", "-nope"}, "127.0.0.1:1", "", "false", 1},
  };
  for (const ValuesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OptionsOutcome out = parse(c.args);
    // The streamed text is evaluated only when the check fails, which is when the outcome holds an
    // OptionsExit.
    ASSERT_TRUE(std::holds_alternative<ParsedOptions>(out)) << std::get<OptionsExit>(out).text;
    const ParsedOptions& p = std::get<ParsedOptions>(out);
    EXPECT_EQ(p.text("bind"), c.bind);
    EXPECT_EQ(p.text("api-key"), c.apiKey);
    EXPECT_EQ(p.text("auth-print"), c.authPrint);
    EXPECT_EQ(p.consumed, c.consumed);
  }
}

struct ExitCase {
  std::string_view name;
  std::vector<std::string_view> args;
  int status;
  std::string firstLine;  // empty: the text is the usage listing alone
};

TEST(ParseOptionsTest, HelpAndErrors) {
  // Help exits with 0 and errors with 2. A text option takes the next argument whatever it looks
  // like, so in "-bind -h -x" the -h is a value and -x is the error. Messages name options with
  // one dash, but bad syntax is repeated as typed.
  const ExitCase cases[] = {
      {"-h", {"-h"}, 0, ""},
      {"--help", {"--help"}, 0, ""},
      {"-help with a value", {"-help=yes"}, 0, ""},
      {"help after good options", {"-bind", "x:1", "--h"}, 0, ""},
      {"undefined", {"-nope"}, 2, "flag provided but not defined: -nope"},
      {"undefined with value", {"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {"undefined after a value that looks like help", {"-bind", "-h", "-x"}, 2, "flag provided but not defined: -x"},
      {"missing argument", {"-bind"}, 2, "flag needs an argument: -bind"},
      {"missing argument, two dashes", {"-api-key", "k", "--api-key"}, 2, "flag needs an argument: -api-key"},
      {"invalid truth value", {"-auth-print=yes"}, 2, "invalid boolean value \"yes\" for -auth-print: parse error"},
      {"empty truth value", {"-auth-print="}, 2, "invalid boolean value \"\" for -auth-print: parse error"},
      {"truth value quoted",
       {"-auth-print=a\"b\n"},
       2,
       "invalid boolean value \"a\\\"b\\n\" for -auth-print: parse error"},
      {"three dashes", {"---bind=x"}, 2, "bad flag syntax: ---bind=x"},
      {"dash equals", {"-=x"}, 2, "bad flag syntax: -=x"},
      {"two dashes equals", {"--=x"}, 2, "bad flag syntax: --=x"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OptionsOutcome out = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(out));
    const OptionsExit& e = std::get<OptionsExit>(out);
    EXPECT_EQ(e.status, c.status);
    // An error line comes before the same listing that help prints alone.
    const std::string want = c.firstLine.empty() ? std::string(kUsage) : c.firstLine + "\n" + std::string(kUsage);
    EXPECT_EQ(e.text, want);
  }
}

TEST(ParseOptionsTest, OccurrencesLocateEveryTextValue) {
  const std::vector<std::string_view> args = {"-api-key=first", "--bind", "b:1", "-auth-print", "--api-key", "second"};
  const OptionsOutcome out = parse(args);
  ASSERT_TRUE(std::holds_alternative<ParsedOptions>(out));
  const auto& occ = std::get<ParsedOptions>(out).occurrences;
  ASSERT_EQ(occ.size(), 3u);
  // Cuts a value out of the original arguments: "first" is in argument 0 at offset 9, after
  // "-api-key=", and "b:1" is argument 2 from offset 0. The switch leaves no occurrence.
  const auto at = [&](const OptionOccurrence& o) { return args[o.argIndex].substr(o.offset, o.length); };
  EXPECT_EQ(occ[0].name, "api-key");
  EXPECT_EQ(at(occ[0]), "first");
  EXPECT_EQ(occ[1].name, "bind");
  EXPECT_EQ(at(occ[1]), "b:1");
  EXPECT_EQ(occ[2].name, "api-key");
  EXPECT_EQ(at(occ[2]), "second");
}

TEST(UsageTextTest, DefaultIsQuoted) {
  // Quotes and the tab are escaped but the non-ASCII character stays as it is, and z is listed
  // after a.
  constexpr OptionSpec specs[] = {{"z", Kind::kText, "say \"hi\"\t中", "zed"}, {"a", Kind::kSwitch, "", "first"}};
  EXPECT_EQ(usageText(specs, "p"),
            "Usage of p:\n  -a\n    \tfirst\n  -z string\n    \tzed (default \"say \\\"hi\\\"\\t中\")\n");
}

}  // namespace
}  // namespace core
