/*
 * Maps the configured mode text to a medium and the reason for choosing it. Exact names are
 * settled from the text; empty and "auto" cost one status query on the inbox path. The predicate,
 * the path and the outcome are functions of their own, so a caller can run the probe itself and
 * still reach the same answer as resolve().
 */
#include "contact/media/contact_mode.h"

#include <sys/stat.h>

#include "contact/media/layout.h"
#include "contact/media/media_messages.h"
#include "core/paths.h"

namespace contact::media {

bool probesFileSystem(std::string_view poolMode) { return poolMode.empty() || poolMode == kModeAuto; }

ContactMode autoProbeOutcome(bool inboxThere) {
  if (inboxThere) return {std::string(kModePool), std::string(kWhyAutoPool)};
  return {std::string(kModeDirect), std::string(kWhyAutoDirect)};
}

std::string autoProbePath(std::string_view poolRoot) {
  return core::pathJoin({poolRoot, kPoolDir, kMessagesDir, kInboxDir});
}

ContactMode resolve(std::string_view poolMode, std::string_view poolRoot) {
  if (probesFileSystem(poolMode)) {
    const std::string probe = autoProbePath(poolRoot);
    struct stat st {};
    // stat follows links, so a dangling link counts as absent, and so does an inbox that a
    // permission error hides.
    return autoProbeOutcome(::stat(probe.c_str(), &st) == 0);
  }
  if (poolMode == kModePool) return {std::string(kModePool), std::string(kWhyExplicit)};
  if (poolMode == kModeDirect) return {std::string(kModeDirect), std::string(kWhyExplicit)};
  return {std::string(kModeDirect), std::string(kWhyBadMode)};
}

}  // namespace contact::media
