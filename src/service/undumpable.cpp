/*
 * Clears the dumpable flag through prctl and turns a failure's errno into an error for the caller.
 */
#include "service/undumpable.h"

#include <sys/prctl.h>

#include <cerrno>

#include "core/files.h"

namespace service {

core::Status makeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::unexpected(core::pathError("prctl", "PR_SET_DUMPABLE", errno));
  }
  return core::ok();
}

}  // namespace service
