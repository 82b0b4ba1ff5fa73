// Lexical path operations on "/"-separated text, without touching the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace core {

// The shortest equivalent path: repeated slashes merged, "." elements dropped, "x/.." pairs
// removed, ".." at the root dropped, no trailing slash; "" becomes ".".
std::string pathClean(std::string_view path);

// All but the last element, cleaned: "a/b/c" -> "a/b", "prog" -> ".", "/prog" -> "/",
// "a/b/" -> "a/b", ".." -> ".".
std::string pathDir(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
// pathJoin({".", ".vorn-qix"}) == ".vorn-qix".
std::string pathJoin(std::initializer_list<std::string_view> elements);

// The platform's directory for temporary files: $TMPDIR when it is set and not empty, else
// "/tmp". The one environment variable the service reads, for the default state directory and for
// spooled replies.
std::string tempDirectory();

}  // namespace core
