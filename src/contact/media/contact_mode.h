// The contact mode: which medium a request uses, and why. Evaluated afresh on every request, so
// under "auto" a running service follows the pool's inbox as it appears and disappears.
#pragma once

#include <string>
#include <string_view>

namespace contact::media {

struct ContactMode {
  std::string mode;  // kModePool or kModeDirect
  std::string why;   // one of the four kWhy* texts

  friend bool operator==(const ContactMode&, const ContactMode&) = default;
};

// "pool" and "direct" (exact bytes) are taken as given ("explicit"). Empty and "auto" probe
// <poolRoot>/pool/messages/inbox: any entry there, of any kind, selects the pool, a failed status
// query the direct medium. Every other text falls back to the direct medium. Creates nothing,
// never fails; the probe queries the file system, so call it off the I/O threads.
ContactMode resolve(std::string_view poolMode, std::string_view poolRoot);

// The path the probe queries: <poolRoot>/pool/messages/inbox, whatever the last element of the
// root (the "messages" rule of the pool's layout does not apply to it).
std::string autoProbePath(std::string_view poolRoot);

// The two outcomes of the probe under empty and "auto": the pool when its inbox is there, the
// direct medium when it is not.
ContactMode autoProbeOutcome(bool inboxThere);

// True when resolve() queries the file system for `poolMode` (empty and "auto"); any other mode
// is resolved from the text alone, and may be resolved on an I/O thread.
bool probesFileSystem(std::string_view poolMode);

}  // namespace contact::media
