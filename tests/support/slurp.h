// The whole content of a file as bytes; empty when it cannot be read. For checks on disk.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

std::string slurp(const std::filesystem::path& file);

}  // namespace testing_support
