/*
 * Normalizes slash-separated paths as text: pathClean splits its input into elements, drops what
 * cancels out and joins the rest, while pathDir and pathJoin only prepare a text and hand it to
 * pathClean.
 */
#include "core/paths.h"

#include <cstdlib>
#include <vector>

namespace core {

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leadingDotDots = 0;  // ".." that climb above the start of a relative path
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // The leading ".." elements form a floor that is not popped: in "../a/../.." the second ".."
      // removes "a", and the third finds only the floor and is kept, giving "../..".
      if (kept.size() > leadingDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leadingDotDots;
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string pathDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in the text, so "/prog" leaves "/" and not an empty text, which would become
  // ".".
  return pathClean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string pathJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? "" : pathClean(joined);
}

std::string tempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace core
