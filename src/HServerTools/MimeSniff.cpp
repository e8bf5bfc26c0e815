#include "HServerTools/MimeSniff.hpp"

namespace HServerTools {

std::string DetectContentType(std::string_view) {
    return "application/octet-stream";
}

}  // namespace HServerTools
