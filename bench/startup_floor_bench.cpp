// bench-deps: OpenSSL::Crypto fmt::fmt
// The floor under the service's start-up: a program linked against the same shared libraries
// (the C++ runtime, libcrypto, libfmt) that prints an alive line at once and waits. The time
// startup_bench measures for it is what exec and the dynamic loader cost on this machine before
// the service's own first step.
#include <openssl/crypto.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

int main() {
  // One call into each library, so that the linker keeps them as the service does.
  const std::string line = fmt::format("startup-floor alive: pid={} openssl={}\n", ::getpid(), OPENSSL_version_major());
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  ::pause();
  return 0;
}
