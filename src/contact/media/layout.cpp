#include "contact/media/layout.h"

#include <filesystem>
#include <system_error>

#include "contact/media/media_messages.h"
#include "core/files.h"
#include "core/try.h"

namespace contact::media {
namespace {

// Lexical clean: the normal form without a trailing separator ("/" stays "/").
std::string clean(const std::filesystem::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string joinPath(std::string_view base, std::initializer_list<std::string_view> elements) {
  std::filesystem::path p(base);
  for (std::string_view e : elements) p /= std::filesystem::path(e);
  return clean(p);
}

core::Result<std::string> messagesRoot(std::string_view poolRoot) {
  std::string root = lastElement(poolRoot) == kMessagesDir ? std::string(poolRoot)
                                                            : joinPath(poolRoot, {kPoolDir, kMessagesDir});
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (!ec) root = clean(absolute);

  RETURN_IF_ERROR(core::createDirectories(root));
  for (std::string_view sub : {kInboxDir, kOutboxDir, kArchiveDir}) {
    RETURN_IF_ERROR(core::createDirectories(joinPath(root, {sub})));
  }
  return root;
}

std::string eventsDir(std::string_view quaestorRoot) { return joinPath(quaestorRoot, {kEventsDir}); }

}  // namespace contact::media
