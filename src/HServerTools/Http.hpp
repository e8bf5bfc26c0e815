#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "HError/Error.hpp"

namespace HServerTools {

// The handlers' view of one request, independent of the HTTP library underneath.
class IRequest {
public:
    virtual ~IRequest() = default;
    virtual std::string_view Method() const = 0;
    virtual std::string_view Proto() const = 0;     // as received, e.g. "HTTP/1.1"
    virtual std::string_view Path() const = 0;      // decoded, without the query
    virtual std::string_view RawQuery() const = 0;  // after '?', undecoded
    // First value of a header, matched without regard to case; nullopt when absent.
    virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
    // A path parameter of the matched route ({jobID}); empty when absent.
    virtual std::string_view PathParam(std::string_view name) const = 0;
    // Reads up to n body bytes into buf; 0 at the end of the body.
    virtual HError::TResult<std::size_t> ReadBody(char* buf, std::size_t n) = 0;
};

// The handlers' view of the answer. Headers go out with the first WriteHeader or Write; a Write
// without WriteHeader answers 200, and without a Content-Type set the type is sniffed from the
// first bytes written.
class IResponseWriter {
public:
    virtual ~IResponseWriter() = default;
    virtual void SetHeader(std::string_view name, std::string_view value) = 0;
    virtual std::optional<std::string_view> GetHeader(std::string_view name) const = 0;
    virtual void WriteHeader(int status) = 0;
    // False when the peer is gone; later writes are then dropped.
    virtual bool Write(std::string_view data) = 0;
    virtual bool HeadersSent() const = 0;
};

}  // namespace HServerTools
