/*
 * Repeats build and write until a name is free; only a name clash starts another round, and an
 * error leaves the loop. The time returned is the one the written file was built for.
 */
#include "contact/media/new_envelope_file.h"

#include "contact/media/layout.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace contact::media {

core::Result<WrittenEnvelopeFile> writeNewEnvelopeFile(std::string_view dir, SendClock& clock,
                                                       const MakeEnvelopeFile& make) {
  std::int64_t at = clock.next();
  for (;;) {
    ASSIGN_OR_RETURN(EnvelopeFileText file, make(at));
    ASSIGN_OR_RETURN(const core::WriteOutcome outcome,
                     core::atomicWrite(core::pathJoin({dir, file.name}), file.content, core::Replace::kNever));
    if (outcome == core::WriteOutcome::kWritten) return WrittenEnvelopeFile{at, std::move(file)};
    // Asking from at + 1 moves past the taken name: after a clash at 1000 the search goes on from
    // 1001.
    at = clock.next(at + 1);
  }
}

}  // namespace contact::media
