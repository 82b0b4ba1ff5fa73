// The service's ten command-line options, their usage texts and defaults, and the values parsed
// from them. Parsing itself is core::parseOptions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/options.h"

namespace service {

inline constexpr std::string_view kDefaultBind = "127.0.0.1:18646";

struct CommandLine {
  std::string bind;
  std::string apiKey;
  bool authPrint = false;
  std::string stateDir;
  std::string poolMode;
  std::string poolRoot;
  std::string quaestorRoot;
  std::string poolAlg;
  std::string poolPassword;
  std::string contactSource;
};

// The option table, in the order the options are defined.
std::span<const core::OptionSpec> optionSpecs();

// The options whose values are secrets, to be wiped from the process's argument memory.
inline constexpr std::string_view kSecretOptions[] = {"api-key", "pool-password"};

// REQUIRES: `parsed` came from parsing against optionSpecs().
CommandLine commandLineFrom(const core::ParsedOptions& parsed);

}  // namespace service
