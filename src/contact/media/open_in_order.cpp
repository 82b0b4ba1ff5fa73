#include "contact/media/open_in_order.h"

#include <algorithm>
#include <optional>

#include "core/try.h"

namespace contact::media {

core::Status openInOrder(const std::vector<std::string>& names, const OpenFile& open, ReadSink& sink,
                         const ReadFanOut& fan) {
  std::vector<std::optional<OpenedFile>> opened;
  for (std::size_t first = 0; first < names.size(); first += kFilesPerBatch) {
    if (fan.abandoned && fan.abandoned()) return core::fail(std::string(kErrAbandoned));
    const std::size_t n = std::min(kFilesPerBatch, names.size() - first);
    opened.assign(n, std::nullopt);
    const std::size_t helpers = std::min(fan.helpers, n / kFilesPerTask);
    core::fanOut(n, helpers, fan.spawn, [&](std::size_t i) { opened[i] = open(names[first + i]); });
    for (std::optional<OpenedFile>& o : opened) {
      if (auto* entry = std::get_if<ReadEntry>(&*o)) {
        RETURN_IF_ERROR(sink.add(std::move(*entry)));
      } else {
        RETURN_IF_ERROR(sink.add(std::get<BadEntry>(std::move(*o))));
      }
    }
  }
  return core::ok();
}

}  // namespace contact::media
