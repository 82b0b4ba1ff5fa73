/*
 * Streams the file into a string, in binary mode so that no byte is translated.
 */
#include "support/slurp.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
