/*
 * Encodes a send's record; "mode" and "why" appear even when empty, while the two pool members are
 * dropped.
 */
#include "contact/media/contact_record.h"

namespace contact::media {

json::Record toJSON(const ContactRecord& record) {
  json::Record r;
  r.add("file", record.File)
      .add("dir", record.Dir)
      .addOmitEmpty("alg", record.Alg)
      .addOmitEmpty("sha256", record.SHA256)
      .add("mode", record.Mode)
      .add("why", record.Why);
  return r;
}

}  // namespace contact::media
