/*
 * Binds the six members of a send body to one SendRequest and fills them in a single decode; a
 * member the body lacks leaves its string empty, and nothing here rejects that.
 */
#include "contact/endpoints/send_request.h"

#include "core/try.h"
#include "json/object_reader.h"

namespace contact::endpoints {

core::Result<SendRequest> decodeSendRequest(std::string_view body) {
  SendRequest r;
  json::ObjectReader reader;
  reader.text("text", r.Text);
  reader.text("kind", r.Kind);
  reader.text("target", r.Target);
  reader.text("namespace", r.Namespace);
  reader.text("source", r.Source);
  reader.text("alg", r.Alg);
  RETURN_IF_ERROR(json::decode(body, reader));
  return r;
}

}  // namespace contact::endpoints
