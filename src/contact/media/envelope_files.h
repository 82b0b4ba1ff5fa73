// Listing the envelope files of a medium's directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace contact::media {

// The names (without directory) of the entries of `dir` that are not themselves directories and
// end in ".sarn" (exact bytes), in ascending byte order, so "pc-10.sarn" comes before
// "pc-9.sarn". A symbolic link counts by its own kind. A directory that cannot be listed, wholly
// or partly, gives an empty list; never fails.
std::vector<std::string> envelopeFiles(std::string_view dir);

}  // namespace contact::media
