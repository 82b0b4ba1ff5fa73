// Writing one new envelope file into a medium's directory without ever replacing a file that is
// there, ours or another program's. The name and the content both depend on the send time, so on a
// name clash the caller rebuilds both for a later millisecond, keeping the packet's "id" and "at"
// in step with the file name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "contact/media/send_clock.h"
#include "core/error.h"
#include "core/files_durable_directories.h"

namespace contact::media {

// One envelope file as a send builds it for a given send time.
struct EnvelopeFileText {
  std::string name;     // e.g. "pc-<at>.sarn"
  std::string content;  // the envelope text followed by one line feed
};

using MakeEnvelopeFile = std::function<core::Result<EnvelopeFileText>(std::int64_t at)>;

struct WrittenEnvelopeFile {
  std::int64_t at = 0;
  EnvelopeFileText file;
};

// A send gives up after this many names found taken in a row.
inline constexpr int kMaxTakenNames = 1000;

// Takes a send time from `clock`, builds the file with `make` and writes it into `dir` (which must
// exist and be durable, see DurableDirectories::createDirectories) with core::atomicWrite under
// Replace::kNever and the file calls of `dirs`: the content is synced,
// the name is taken by a rename that never replaces, and the directory (or, where it cannot be
// opened or cannot sync a directory, its file system) is synced, so on success the file is
// durable. A sync that fails fails the write; when it is the directory's, after the rename, the
// file is taken back first, or where it cannot be, the failure names it (core::syncNewName), so a
// failure leaves no file of this send behind that the caller is not told of. When the name is
// taken (seen before writing, or by the rename), asks
// `clock` for a later millisecond and builds again, at most kMaxTakenNames times; then fails with
// kErrNamesTaken. Returns the first failure of `make` or of the write unchanged.
[[nodiscard]] core::Result<WrittenEnvelopeFile> writeNewEnvelopeFile(std::string_view dir, SendClock& clock,
                                                                     core::DurableDirectories& dirs,
                                                                     const MakeEnvelopeFile& make);

}  // namespace contact::media
