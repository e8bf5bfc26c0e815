#pragma once

#include <string>
#include <string_view>

namespace HPath {

// Lexical cleaning of a slash-separated path: repeated separators become one, "." elements
// go, ".." removes the element before it (and is dropped right after the root), a trailing
// separator goes unless the path is "/", and an empty result becomes ".".
std::string Clean(std::string_view path);

// Last element of a path after cleaning ("/" for the root, "." for an empty path).
std::string Base(std::string_view path);

}  // namespace HPath
