#include "contact/media/new_envelope_file.h"

#include <sys/stat.h>

#include "contact/media/media_messages.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace contact::media {

core::Result<WrittenEnvelopeFile> writeNewEnvelopeFile(std::string_view dir, SendClock& clock,
                                                       core::DurableDirectories& dirs, const MakeEnvelopeFile& make) {
  std::int64_t at = clock.next();
  std::string firstTaken;
  for (int taken = 0;;) {
    ASSIGN_OR_RETURN(EnvelopeFileText file, make(at));
    const std::string path = core::pathJoin({dir, file.name});
    // A name already there costs a look, not a written and synced temporary file.
    struct stat st {};
    const bool seenTaken = dirs.calls().lstat(path.c_str(), &st) == 0;
    if (!seenTaken) {
      ASSIGN_OR_RETURN(const core::WriteOutcome outcome,
                       core::atomicWrite(path, file.content, core::Replace::kNever, core::Durability::kSynced, &dirs));
      if (outcome == core::WriteOutcome::kWritten) return WrittenEnvelopeFile{at, std::move(file)};
    }
    if (taken == 0) firstTaken = file.name;
    if (++taken == kMaxTakenNames) return core::errorfv(kErrNamesTaken, kMaxTakenNames, dir, firstTaken);
    at = clock.next(at + 1);
  }
}

}  // namespace contact::media
