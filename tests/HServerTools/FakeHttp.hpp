#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "HServerTools/Http.hpp"

namespace HServerToolsTest {

// Casting each byte through unsigned char keeps tolower defined for bytes above 0x7F.
inline std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A request held in memory; the body is handed out in small pieces to exercise incremental
// reading, and may end with a read failure.
class TFakeRequest : public HServerTools::IRequest {
  public:
    std::string method = "POST";
    std::string path = "/";
    std::string query;
    // Keys must be stored lower-case, because Header lowers only the name it is asked for.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Caps each ReadBody result; the default of 7 forces a reader to handle tokens split across
    // calls.
    size_t piece = 7;
    // When set, reads past the end return this error text instead of 0.
    std::optional<std::string> failAfterBody;
    size_t bytesRead = 0;

    std::string_view Method() const override { return method; }
    std::string_view Proto() const override { return "HTTP/1.1"; }
    std::string_view Path() const override { return path; }
    std::string_view RawQuery() const override { return query; }
    std::optional<std::string_view> Header(std::string_view name) const override {
        auto it = headers.find(lower(name));
        if (it == headers.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    std::string_view PathParam(std::string_view) const override { return {}; }
    // Each call returns the smallest of what was asked, piece and what remains, so 0 means end of
    // body. Once bytesRead reaches the end and failAfterBody is set, every later call returns the
    // error. Example: a 10-byte body with piece 7 and n 4096 returns 7, then 3, then 0 or the
    // error.
    HError::TResult<std::size_t> ReadBody(char* buf, std::size_t n) override {
        if (bytesRead == body.size() && failAfterBody) return HError::TError(*failAfterBody);
        size_t k = std::min({n, piece, body.size() - bytesRead});
        std::copy_n(body.data() + bytesRead, k, buf);
        bytesRead += k;
        return k;
    }
};

class TFakeWriter : public HServerTools::IResponseWriter {
  public:
    std::map<std::string, std::string> headers;  // lower-case names
    int status = 0;
    std::string body;

    void SetHeader(std::string_view name, std::string_view value) override {
        // Headers set after the status is fixed are dropped, as on a response whose headers have
        // already gone out.
        if (status == 0) headers[lower(name)] = std::string(value);
    }
    std::optional<std::string_view> GetHeader(std::string_view name) const override {
        auto it = headers.find(lower(name));
        if (it == headers.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    // Only the first status sticks; later calls are ignored.
    void WriteHeader(int s) override {
        if (status == 0) status = s;
    }
    // A Write without an earlier WriteHeader fixes the status at 200. That is why WriteError keeps
    // 200 on a writer that has already written.
    bool Write(std::string_view data) override {
        if (status == 0) status = 200;
        body.append(data);
        return true;
    }
    // A status of 0 means nothing has been committed yet.
    bool HeadersSent() const override { return status != 0; }
};

}  // namespace HServerToolsTest
