#pragma once

#include <string>
#include <string_view>

#include "WServerHandler/Router.hpp"

namespace WServerHandler {

// Serves the files below root for a route ending in "*": the rest of the path (PathParam("*"))
// names the file. A directory answers its index.html, or else a listing; a directory asked
// without its final slash is redirected to it. Nothing outside root is reachable, neither by
// ".." nor through a symbolic link.
THandlerFunc NewStaticFileHandler(std::string root);

// Content type by file extension; empty when the extension is not known.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace WServerHandler
