#include "contact/media/layout.h"

#include <filesystem>
#include <system_error>

#include "contact/media/media_messages.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/try.h"

namespace contact::media {
namespace {

// "/srv/messages//" gives "messages". The size test keeps a lone "/" from being stripped away; its
// last element is then empty.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

core::Result<std::string> messagesRoot(std::string_view poolRoot, core::DurableDirectories* dirs) {
  std::string root = lastElement(poolRoot) == kMessagesDir ? std::string(poolRoot)
                                                           : core::pathJoin({poolRoot, kPoolDir, kMessagesDir});
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (!ec) root = core::pathClean(absolute.string());

  const auto create = [dirs](const std::string& dir) {
    return dirs != nullptr ? dirs->createDirectories(dir) : core::createDirectories(dir);
  };
  RETURN_IF_ERROR(create(root));
  for (std::string_view sub : {kInboxDir, kOutboxDir, kArchiveDir})
    RETURN_IF_ERROR(create(core::pathJoin({root, sub})));
  return root;
}

std::string eventsDir(std::string_view quaestorRoot) { return core::pathJoin({quaestorRoot, kEventsDir}); }

}  // namespace contact::media
