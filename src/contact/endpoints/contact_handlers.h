// The contact configuration and its three endpoints: GET /contact/status, GET /contact/read and
// POST /contact/send. Every request resolves the contact mode first, then works on the pool
// medium or the direct medium. File system work and key derivation run on the blocking pool.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "http/blocking.h"
#include "http/router.h"

namespace contact::endpoints {

inline constexpr std::size_t kSendBodyLimit = 1024 * 1024;

// Fixed once at start, read-only afterwards.
struct ContactConfig {
  std::string poolRoot;
  std::string quaestorRoot;
  std::string poolMode;
  std::string poolAlg;
  std::string poolPassword;  // never shown in a reply or a log line
  std::string source;
};

class ContactHandlers {
 public:
  // Both must outlive the handlers. The handlers share one send clock, so that two sends of this
  // process never compete for one envelope file name.
  ContactHandlers(const ContactConfig& config, http::BlockingPool& blocking);
  ~ContactHandlers();

  http::Handler status() const;
  http::Handler read() const;
  http::Handler send() const;

  struct Shared;  // what the handlers hold: configuration, pool, clocks

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace contact::endpoints
