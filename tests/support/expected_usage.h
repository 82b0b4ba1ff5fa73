// The usage listing the service prints for -h and after an option error, spelled out byte for
// byte, so that the parser's tests and the binary's tests hold the same expectation.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

inline std::string expectedUsage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n" +
         "  -api-key string\n"
         "    \texplicit api key (32 chars); empty = auto generate\n"
         "  -auth-print\n"
         "    \tprint api key to stdout once\n"
         "  -bind string\n"
         "    \tlisten address (default \"127.0.0.1:18646\")\n"
         "  -contact-source string\n"
         "    \tsource identifier stamped on envelopes (default \"vorn-web-agent\")\n"
         "  -pool-alg string\n"
         "    \tenvelope alg for pool sends: none | aes-256-gcm (default \"none\")\n"
         "  -pool-mode string\n"
         "    \tcontact mode: pool | direct | auto (default auto)\n"
         "  -pool-password string\n"
         "    \tpassword for aes-256-gcm arm\n"
         "  -pool-root string\n"
         "    \tpool medium root containing pool/messages/ (default <repo>/.vorn-qix)\n"
         "  -quaestor-root string\n"
         "    \tdirect-mode root containing events/ (default <repo>/.quaestor)\n"
         "  -state-dir string\n"
         "    \tdirectory for heartbeat/state files (default: /tmp/vorn-web-agent)\n";
}

}  // namespace testing_support
