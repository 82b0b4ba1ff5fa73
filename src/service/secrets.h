// Secrets given on the command line must not stay readable in the process list. Once the options
// are parsed (and their values copied), the bytes of every value of a secret option are
// overwritten in the process's own argument memory, which is what the process list shows.
#pragma once

#include <span>
#include <string_view>

#include "core/options.h"

namespace service {

// Overwrites with "x" each value of an option named in `secretNames`, in every occurrence that
// `parsed` located. `args` are the arguments that were parsed (argv + 1), in the same order.
// The option names themselves stay, so the listing still shows which options were given.
void hideSecretValues(std::span<char*> args, const core::ParsedOptions& parsed,
                      std::span<const std::string_view> secretNames);

}  // namespace service
