// The command-line option parser.
//
// Options take one or two leading dashes ("-bind" and "--bind" are the same). A text option
// takes its value after "=" in the same argument or as the next argument, whatever that looks
// like. A switch is set by its name alone or by "=" and a truth value (1 0 t f T F true false
// TRUE FALSE True False); it never takes the next argument. The last occurrence of an option
// wins. Parsing stops at the first argument that is not an option (a lone "-" is not one) or
// right after "--". "-h" and "-help" (either dash form, with or without "=...") ask for the usage
// listing.
//
// The parser is a pure function: it returns the values, or the text to print on standard error
// together with the exit status (0 for help, 2 for an error), and leaves printing to the caller.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core {

// The error lines, each followed by the usage listing ({} placeholders in order).
inline constexpr std::string_view kErrUndefinedOption = "flag provided but not defined: -{}";  // name
inline constexpr std::string_view kErrNeedsArgument = "flag needs an argument: -{}";           // name
inline constexpr std::string_view kErrInvalidBool =
    "invalid boolean value {} for -{}: parse error";                      // quoted value, name
inline constexpr std::string_view kErrBadSyntax = "bad flag syntax: {}";  // the whole argument

struct OptionSpec {
  enum class Kind { kText, kSwitch };
  std::string_view name;
  Kind kind;
  std::string_view defaultValue;  // text options only; switches default to off
  std::string_view usage;
};

// Where one occurrence of an option's value sits in the arguments, so that a caller can wipe
// secrets from its own argument memory. `argIndex` counts in the `args` given to parseOptions.
struct OptionOccurrence {
  std::string name;
  std::size_t argIndex;
  std::size_t offset;  // first byte of the value within that argument
  std::size_t length;
};

struct ParsedOptions {
  // Every defined option's final value: text options as given (or their default), switches as
  // "true" or "false".
  std::map<std::string, std::string, std::less<>> values;
  std::vector<OptionOccurrence> occurrences;  // every text value seen, in argument order
  std::size_t consumed = 0;                   // arguments taken as options (including a "--")

  // REQUIRES: `name` is a defined option.
  const std::string& text(std::string_view name) const { return values.find(name)->second; }
  bool isSet(std::string_view name) const { return text(name) == "true"; }
};

// Parsing ended the process's start: print `text` on standard error and exit with `status`.
struct OptionsExit {
  int status;
  std::string text;
};

using OptionsOutcome = std::variant<ParsedOptions, OptionsExit>;

// Parses `args` (the arguments after the program path) against `specs`. `program` is the program
// path as invoked, named in the usage listing.
OptionsOutcome parseOptions(std::span<const OptionSpec> specs, std::string_view program,
                            std::span<const std::string_view> args);

// "Usage of <program>:\n", then per option in ascending name order "  -name[ string]\n    \t"
// + usage + ` (default "...")` when the default is not empty + "\n".
std::string usageText(std::span<const OptionSpec> specs, std::string_view program);

}  // namespace core
