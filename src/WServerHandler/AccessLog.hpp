#pragma once

#include "WLogger/Logger.hpp"
#include "WServerHandler/Router.hpp"

namespace WServerHandler {

// The layer that writes one "Served" record per request once the handler has returned: status
// and body bytes as the handler wrote them (0 and 0 when it wrote nothing), latency of the
// handler, Referer and User-Agent of the answer if the handler set them, else of the request.
TMiddleware AccessLogLayer(WLogger::TAccessLog log);

}  // namespace WServerHandler
