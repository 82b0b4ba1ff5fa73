// fuzz-target-deps: vwa_service
// The option parser on arbitrary argument lists (the input split at NUL bytes) against the
// service's own option table. Whatever it accepts, each located value lies inside its argument
// and holds the option's text, the last occurrence is the final value, and wiping the secret
// values leaves none of their bytes behind; whatever it refuses is help (0) or an error (2) with
// the usage listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/options.h"
#include "service/command_line.h"
#include "service/secrets.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool isSecret(std::string_view name) {
  for (std::string_view s : service::kSecretOptions)
    if (s == name) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> storage;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    storage.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (input.empty()) storage.clear();
  const std::vector<std::string_view> args(storage.begin(), storage.end());

  const core::OptionsOutcome outcome = core::parseOptions(service::optionSpecs(), "prog", args);
  if (const auto* exit = std::get_if<core::OptionsExit>(&outcome)) {
    check(exit->status == 0 || exit->status == 2);
    check(exit->text.find("Usage of prog:\n") != std::string::npos);
    return 0;
  }
  const auto& parsed = std::get<core::ParsedOptions>(outcome);
  check(parsed.consumed <= args.size());
  check(parsed.values.size() == service::optionSpecs().size());
  for (const core::OptionOccurrence& o : parsed.occurrences) {
    check(o.argIndex < args.size());
    check(o.offset <= args[o.argIndex].size() && o.length <= args[o.argIndex].size() - o.offset);
    check(parsed.values.contains(o.name));
  }
  // The last occurrence of each text option is its final value.
  for (auto it = parsed.occurrences.rbegin(); it != parsed.occurrences.rend(); ++it) {
    bool later = false;
    for (auto jt = parsed.occurrences.rbegin(); jt != it; ++jt) later = later || jt->name == it->name;
    if (!later) check(args[it->argIndex].substr(it->offset, it->length) == parsed.text(it->name));
  }
  (void)service::commandLineFrom(parsed);

  // The argument memory as main sees it: NUL-terminated copies (split at NUL, so none holds one).
  std::vector<std::string> memory(storage.begin(), storage.end());
  std::vector<char*> argv;
  for (std::string& s : memory) argv.push_back(s.data());
  service::hideSecretValues(argv, parsed, service::kSecretOptions);
  for (const core::OptionOccurrence& o : parsed.occurrences) {
    const std::string_view wiped = std::string_view(memory[o.argIndex]).substr(o.offset, o.length);
    if (isSecret(o.name)) check(wiped.find_first_not_of('x') == std::string_view::npos);
  }
  for (std::size_t i = 0; i < memory.size(); ++i) check(memory[i].size() == storage[i].size());
  return 0;
}
