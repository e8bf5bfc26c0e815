/*
 * Wraps the next handler so the access log gets one record per request. A TRecordingWriter sits
 * between the handler and the real writer: it forwards every call unchanged and only notes the
 * status and the bytes that got through. The handler is timed on a steady clock, and once it
 * returns that status, byte count and latency, together with request fields, go into one record
 * passed to Served.
 */
#include "WServerHandler/AccessLog.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace WServerHandler {

namespace {

// Remembers what the handler wrote on its way to the real writer.
class TRecordingWriter final : public HServerTools::IResponseWriter {
  public:
    explicit TRecordingWriter(HServerTools::IResponseWriter& inner) : inner_(inner) {}

    void SetHeader(std::string_view name, std::string_view value) override {
        inner_.SetHeader(name, value);
    }
    std::optional<std::string_view> GetHeader(std::string_view name) const override {
        return inner_.GetHeader(name);
    }
    // Only the first status is recorded, since the inner writer fixes its status once; later calls
    // are still forwarded.
    void WriteHeader(int status) override {
        if (!wroteHeader_) {
            status_ = status;
            wroteHeader_ = true;
        }
        inner_.WriteHeader(status);
    }
    bool Write(std::string_view data) override {
        // A body written without an explicit status counts as 200, the same default the inner
        // writer is asked for.
        if (!wroteHeader_) WriteHeader(200);
        bool ok = inner_.Write(data);
        // Bytes are counted only when the inner writer accepted them, so the logged size excludes
        // refused writes.
        if (ok) size_ += static_cast<int64_t>(data.size());
        return ok;
    }
    bool HeadersSent() const override { return inner_.HeadersSent(); }

    int Status() const { return status_; }
    int64_t Size() const { return size_; }

  private:
    HServerTools::IResponseWriter& inner_;
    int status_ = 0;
    int64_t size_ = 0;
    bool wroteHeader_ = false;
};

// Returns a when it holds a non-empty value, else b, else an empty view; an empty Referer set on
// the answer therefore falls back to the request's.
std::string_view firstSet(std::optional<std::string_view> a, std::optional<std::string_view> b) {
    if (a && !a->empty()) return *a;
    return b.value_or(std::string_view{});
}

}  // namespace

TMiddleware AccessLogLayer(WLogger::TAccessLog log) {
    return [log = std::move(log)](THandlerFunc next) -> THandlerFunc {
        return [log, next = std::move(next)](HServerTools::IRequest& r,
                                             HServerTools::IResponseWriter& w) {
            TRecordingWriter recorder(w);
            auto start = std::chrono::steady_clock::now();
            next(r, recorder);
            std::chrono::duration<double> lat = std::chrono::steady_clock::now() - start;
            WLogger::TServedRecord rec;
            rec.proto = r.Proto();
            rec.path = r.Path();
            rec.reqId = "";
            rec.latSeconds = lat.count();
            rec.status = recorder.Status();
            rec.size = recorder.Size();
            rec.referer = firstSet(w.GetHeader("Referer"), r.Header("Referer"));
            rec.userAgent = firstSet(w.GetHeader("User-Agent"), r.Header("User-Agent"));
            log.Served(rec);
        };
    };
}

}  // namespace WServerHandler
