#pragma once

#include <string>
#include <string_view>

namespace HServerTools {

// Content type of data of unknown type by the WHATWG MIME Sniffing rules, as HTTP servers
// report it (text types carry a charset). Only the first 512 bytes are considered.
std::string DetectContentType(std::string_view data);

}  // namespace HServerTools
