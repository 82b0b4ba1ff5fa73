/*
 * Moves each item to the end of its own list, which keeps the order of arrival; neither add
 * reports failure.
 */
#include "contact/media/read_sink.h"

#include <utility>

namespace contact::media {

core::Status ReadCollector::add(ReadEntry entry) {
  result.Entries.push_back(std::move(entry));
  return core::ok();
}

core::Status ReadCollector::add(BadEntry bad) {
  result.Bad.push_back(std::move(bad));
  return core::ok();
}

}  // namespace contact::media
