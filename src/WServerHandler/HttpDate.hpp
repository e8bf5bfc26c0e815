#pragma once

#include <ctime>
#include <string>

namespace WServerHandler {

// "Mon, 02 Jan 2006 15:04:05 GMT", the form of HTTP date headers, whatever the locale.
std::string HttpDate(std::time_t t);

}  // namespace WServerHandler
