// What a connection requires of a complete request head before it is routed: a target of a form
// it serves, one Host field (or none from HTTP/1.0), a Transfer-Encoding it can read, then the
// Host's name (421) and the Origin's (403, unless the request presents the service's key: a
// page elsewhere can make a browser send it, but cannot give it the key). A client names the same
// host in every request of a connection: the last one allowed is kept, and compared instead of
// judged again.
#pragma once

#include <optional>
#include <string>

#include "engine/host_check.h"
#include "engine/request_parser.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/target.h"

namespace engine {

class HeadPolicy {
 public:
  // `hostCheck` and `presentsKey` (empty: no request presents the key) must outlive the policy.
  HeadPolicy(const HostCheck& hostCheck, const http::KeyCheck& presentsKey)
      : hostCheck_(hostCheck), presentsKey_(presentsKey) {}

  // Judges the head `parser` read into `request`: a reply refuses the request (and closes the
  // connection). On success `target` is the request's target, split, and the request's path and
  // query are set; when an Origin was refused but the key presented, the request says so.
  std::optional<http::Reply> judge(const RequestParser& parser, http::Request& request, http::Target& target);

 private:
  std::optional<http::Reply> judgeOrigin(const RequestParser& parser, http::Request& request) const;

  const HostCheck& hostCheck_;
  const http::KeyCheck& presentsKey_;
  std::string allowedHost_;   // the Host value of an earlier request that passed the check
  bool hostAllowed_ = false;  // allowedHost_ holds one
};

}  // namespace engine
