/*
 * Checks the path from raw arguments to settings: parseOptions reads them against optionSpecs(),
 * commandLineFrom turns the result into a CommandLine, and hideSecretValues then blanks the
 * secrets in the argument memory itself. The settings have to be taken before the blanking, as the
 * last test does.
 */
#include "service/command_line.h"

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "service/secrets.h"
#include "support/expected_usage.h"

namespace service {
namespace {

TEST(CommandLineTest, UsageListsTheTenOptionsByName) {
  EXPECT_EQ(core::usageText(optionSpecs(), "./vorn-web-agent"), testing_support::expectedUsage("./vorn-web-agent"));
}

TEST(CommandLineTest, DefaultsAndValues) {
  const std::vector<std::string_view> none;
  const auto parsed = core::parseOptions(optionSpecs(), "p", none);
  ASSERT_TRUE(std::holds_alternative<core::ParsedOptions>(parsed));
  const CommandLine d = commandLineFrom(std::get<core::ParsedOptions>(parsed));
  EXPECT_EQ(d.bind, "127.0.0.1:18646");
  EXPECT_EQ(d.apiKey, "");
  EXPECT_FALSE(d.authPrint);
  EXPECT_EQ(d.poolAlg, "none");
  EXPECT_EQ(d.contactSource, "vorn-web-agent");
  // Joined, the five strings are empty only if each of them is, so one check covers all these
  // defaults.
  EXPECT_EQ(d.stateDir + d.poolMode + d.poolRoot + d.quaestorRoot + d.poolPassword, "");

  // Mixes the accepted forms: one dash or two, a value after = or in the next argument, and a flag
  // with no value.
  const std::vector<std::string_view> args = {"-auth-print", "--pool-root=/p", "-quaestor-root",    "/q",
                                              "-pool-mode",  "direct",         "-contact-source=me"};
  const auto given = core::parseOptions(optionSpecs(), "p", args);
  ASSERT_TRUE(std::holds_alternative<core::ParsedOptions>(given));
  const CommandLine c = commandLineFrom(std::get<core::ParsedOptions>(given));
  EXPECT_TRUE(c.authPrint);
  EXPECT_EQ(c.poolRoot, "/p");
  EXPECT_EQ(c.quaestorRoot, "/q");
  EXPECT_EQ(c.poolMode, "direct");
  EXPECT_EQ(c.contactSource, "me");
}

TEST(HideSecretValuesTest, OverwritesEveryValueOfASecretOptionInPlace) {
  std::vector<std::string> store = {
      "-api-key=first-secret-value", "--pool-password", "hunter2-hunter2", "-bind", "127.0.0.1:0", "--api-key",
      "second-secret-value"};
  std::vector<char*> args;
  // These pointers and the views below refer to the bytes owned by store, as argv would, so store
  // must not grow or be changed from here on.
  for (std::string& s : store) args.push_back(s.data());
  std::vector<std::string_view> views(store.begin(), store.end());
  const auto parsed = core::parseOptions(optionSpecs(), "p", views);
  ASSERT_TRUE(std::holds_alternative<core::ParsedOptions>(parsed));
  // Values are copied out before the arguments are overwritten.
  const CommandLine c = commandLineFrom(std::get<core::ParsedOptions>(parsed));

  hideSecretValues(args, std::get<core::ParsedOptions>(parsed), kSecretOptions);

  // The option was given twice and the later value wins; the earlier one is overwritten all the
  // same.
  EXPECT_EQ(c.apiKey, "second-secret-value");
  EXPECT_EQ(c.poolPassword, "hunter2-hunter2");
  // Each character of the value becomes one x, so the length stays: 18 here, 15 for the password.
  // The option name and the = are kept.
  EXPECT_STREQ(args[0], "-api-key=xxxxxxxxxxxxxxxxxx");
  EXPECT_STREQ(args[1], "--pool-password");
  EXPECT_STREQ(args[2], "xxxxxxxxxxxxxxx");
  EXPECT_STREQ(args[3], "-bind");
  EXPECT_STREQ(args[4], "127.0.0.1:0");
  EXPECT_STREQ(args[6], "xxxxxxxxxxxxxxxxxxx");
}

}  // namespace
}  // namespace service
