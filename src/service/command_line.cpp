/*
 * Holds the option table the parser works from and turns the parse result into a plain
 * CommandLine. The caller parses against optionSpecs(), then hands the outcome to
 * commandLineFrom(), which looks up each value by name. Values are not checked here, so an unknown
 * mode passes through unchanged.
 */
#include "service/command_line.h"

#include "core/service_name.h"

namespace service {
namespace {

using Kind = core::OptionSpec::Kind;

// An empty default is only a marker: the fallbacks that some usage texts name are not filled in
// here.
constexpr core::OptionSpec kOptions[] = {
    {"bind", Kind::kText, kDefaultBind, "listen address"},
    {"api-key", Kind::kText, "", "explicit api key (32 chars); empty = auto generate"},
    {"auth-print", Kind::kSwitch, "", "print api key to stdout once"},
    {"state-dir", Kind::kText, "", "directory for heartbeat/state files (default: /tmp/vorn-web-agent)"},
    {"pool-mode", Kind::kText, "", "contact mode: pool | direct | auto (default auto)"},
    {"pool-root", Kind::kText, "", "pool medium root containing pool/messages/ (default <repo>/.vorn-qix)"},
    {"quaestor-root", Kind::kText, "", "direct-mode root containing events/ (default <repo>/.quaestor)"},
    {"pool-alg", Kind::kText, "none", "envelope alg for pool sends: none | aes-256-gcm"},
    {"pool-password", Kind::kText, "", "password for aes-256-gcm arm"},
    {"contact-source", Kind::kText, core::kServiceName, "source identifier stamped on envelopes"},
};

}  // namespace

std::span<const core::OptionSpec> optionSpecs() { return kOptions; }

// The names must match kOptions letter for letter; nothing ties the two at compile time, so rename
// an option in both places.
CommandLine commandLineFrom(const core::ParsedOptions& parsed) {
  CommandLine c;
  c.bind = parsed.text("bind");
  c.apiKey = parsed.text("api-key");
  c.authPrint = parsed.isSet("auth-print");
  c.stateDir = parsed.text("state-dir");
  c.poolMode = parsed.text("pool-mode");
  c.poolRoot = parsed.text("pool-root");
  c.quaestorRoot = parsed.text("quaestor-root");
  c.poolAlg = parsed.text("pool-alg");
  c.poolPassword = parsed.text("pool-password");
  c.contactSource = parsed.text("contact-source");
  return c;
}

}  // namespace service
