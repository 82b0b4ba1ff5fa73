/*
 * Turns an argument list into option values, or into a text and exit status, in one left-to-right
 * pass that prints nothing and keeps no state between calls. Each defined option starts at its
 * default and later occurrences overwrite it, so a lookup of a defined name finds an entry. Errors
 * leave through failure, which appends the listing built by usageText; a help request returns that
 * listing alone.
 */
#include "core/options.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace {

// Matches exact spellings only; nullopt keeps a bad value apart from false, so "tRUE" or the empty
// value of "-name=" becomes an error.
std::optional<bool> parseTruth(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

// The result points into the caller's specs; null means undefined. With duplicate names the first
// spec wins.
const OptionSpec* findSpec(std::span<const OptionSpec> specs, std::string_view name) {
  const auto it = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
  return it == specs.end() ? nullptr : &*it;
}

OptionsExit failure(std::span<const OptionSpec> specs, std::string_view program, std::string line) {
  line.push_back('\n');
  line += usageText(specs, program);
  return OptionsExit{2, std::move(line)};
}

}  // namespace

std::string usageText(std::span<const OptionSpec> specs, std::string_view program) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program);
  for (const OptionSpec* s : sorted) {
    out.append("  -").append(s->name);
    if (s->kind == OptionSpec::Kind::kText) out.append(" string");
    out.append("\n    \t").append(s->usage);
    if (s->kind == OptionSpec::Kind::kText && !s->defaultValue.empty()) {
      out.append(" (default ").append(quote(s->defaultValue)).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

OptionsOutcome parseOptions(std::span<const OptionSpec> specs, std::string_view program,
                            std::span<const std::string_view> args) {
  ParsedOptions parsed;
  for (const OptionSpec& s : specs) {
    parsed.values.emplace(std::string(s.name),
                          s.kind == OptionSpec::Kind::kText ? std::string(s.defaultValue) : "false");
  }

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // An empty argument, a lone "-" or a plain word stops the pass and is not counted as consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options and is consumed
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    // Refuses "---x", which leaves "-x" after two dashes, and "--=x", which leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure(specs, program, fmt::format(kErrBadSyntax, arg));

    const std::size_t argIndex = i++;
    std::optional<std::string_view> value;
    std::size_t valueOffset = 0;
    // The first character of a name cannot be "=" (refused above), so the search starts after it.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // The value must be cut before name is shortened. For "--bind=:80", eq is 4, so the offset
      // is 2 + 4 + 1 = 7 and the value ":80".
      value = name.substr(eq + 1);
      valueOffset = dashes + eq + 1;
      name = name.substr(0, eq);
    }

    const OptionSpec* spec = findSpec(specs, name);
    if (spec == nullptr) {
      // Checked only after the lookup fails, so a defined "h" or "help" option takes precedence.
      if (name == "h" || name == "help") return OptionsExit{0, usageText(specs, program)};
      return failure(specs, program, fmt::format(kErrUndefinedOption, name));
    }

    if (spec->kind == OptionSpec::Kind::kSwitch) {
      bool on = true;
      if (value) {
        const std::optional<bool> truth = parseTruth(*value);
        if (!truth) return failure(specs, program, fmt::format(kErrInvalidBool, quote(*value), name));
        on = *truth;
      }
      parsed.values[std::string(name)] = on ? "true" : "false";
      continue;
    }

    std::size_t valueIndex = argIndex;
    if (!value) {
      if (i >= args.size()) return failure(specs, program, fmt::format(kErrNeedsArgument, name));
      valueIndex = i;
      // Even "--" is taken as a value here and then does not end the options.
      value = args[i++];
      valueOffset = 0;
    }
    parsed.values[std::string(name)] = std::string(*value);
    // Overridden and empty values are recorded too, although the map keeps only the last.
    parsed.occurrences.push_back(OptionOccurrence{std::string(name), valueIndex, valueOffset, value->size()});
  }
  parsed.consumed = i;
  return parsed;
}

}  // namespace core
