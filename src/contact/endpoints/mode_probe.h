// The contact mode under "auto", resolved on the blocking pool with one status query shared by
// every request that asked while it was pending. The query stays off the I/O threads (a hung
// mount must not stall their connections), and a change on disk made before a request asked is
// always seen. The query also re-arms the watch on the probe path (core::PathWatch), from which
// the I/O threads answer without it while nothing on that path changes.
#pragma once

#include "contact/media/contact_mode.h"
#include "http/shared_call.h"

namespace contact::endpoints {

// Built with the query (under "auto", a refresh of the probe path's watch) and the blocking pool.
using ModeProbe = http::SharedCall<media::ContactMode>;

}  // namespace contact::endpoints
