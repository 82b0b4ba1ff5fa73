#include "contact/endpoints/send_request.h"

#include "core/try.h"
#include "json/reader.h"

namespace contact::endpoints {

core::Result<SendRequest> decodeSendRequest(std::string_view body) {
  ASSIGN_OR_RETURN(const json::Node node, json::parse(body));
  ASSIGN_OR_RETURN(json::ObjectReader reader, json::ObjectReader::of(node));
  SendRequest r;
  reader.text("text", r.Text);
  reader.text("kind", r.Kind);
  reader.text("target", r.Target);
  reader.text("namespace", r.Namespace);
  reader.text("source", r.Source);
  reader.text("alg", r.Alg);
  RETURN_IF_ERROR(reader.status());
  return r;
}

}  // namespace contact::endpoints
