// The contact configuration: where the two media keep their files, the mode that chooses between
// them, and what a pool send seals and signs with. Every room of the contact endpoints reads it.
#pragma once

#include <string>

namespace contact::endpoints {

// Fixed once at start, read-only afterwards.
struct ContactConfig {
  std::string poolRoot;
  std::string quaestorRoot;
  std::string poolMode;
  std::string poolAlg;
  std::string poolPassword;  // never shown in a reply or a log line
  std::string source;
};

}  // namespace contact::endpoints
