// Provisional implementation: records go to the file and the console without rotation.
// The complete writer replaces this file.
#include "WLogger/Logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

namespace WLogger {
namespace detail {
class TRotatingWriter {
public:
    std::mutex mu;
    std::string path;
    int fd = -1;
};
class TStructuredLogger {
public:
    std::shared_ptr<TRotatingWriter> writer;
    int consoleFd = 1;
};
}  // namespace detail

ELevel selectLoggerLevel(int64_t v) noexcept {
    if (v < -1 || v > 5) return ELevel::Error;
    return static_cast<ELevel>(v);
}

std::string_view LevelName(ELevel level) noexcept {
    switch (level) {
        case ELevel::Debug: return "debug";
        case ELevel::Info: return "info";
        case ELevel::Warn: return "warn";
        case ELevel::Error: return "error";
        case ELevel::DPanic: return "dpanic";
        case ELevel::Panic: return "panic";
        case ELevel::Fatal: return "fatal";
    }
    return "error";
}

static void emit(detail::TStructuredLogger& s, ELevel level, std::string_view msg,
                 std::span<const TLogField>, const std::source_location& loc) {
    std::string line = fmt::format("{{\"level\":\"{}\",\"caller\":\"{}:{}\",\"msg\":\"{}\"}}\n",
                                   LevelName(level), loc.file_name(), loc.line(), msg);
    {
        std::lock_guard lock(s.writer->mu);
        if (s.writer->fd < 0) s.writer->fd = ::open(s.writer->path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (s.writer->fd >= 0) (void)!::write(s.writer->fd, line.data(), line.size());
    }
    std::string console = fmt::format("{}\t{}\n", LevelName(level), msg);
    (void)!::write(s.consoleFd, console.data(), console.size());
}

TLogger NewLogger(std::string filePath, int64_t, int64_t, int64_t, int consoleFd) {
    TLogger log;
    log.fileLoggerParameters = std::make_shared<detail::TRotatingWriter>();
    log.fileLoggerParameters->path = std::move(filePath);
    log.consoleFd_ = consoleFd;
    return log;
}

void TLogger::InitLogger(int64_t verboseLevel) {
    atomLevel = std::make_shared<std::atomic<int>>(static_cast<int>(selectLoggerLevel(verboseLevel)));
    structuredLog = std::make_shared<detail::TStructuredLogger>();
    structuredLog->writer = fileLoggerParameters;
    structuredLog->consoleFd = consoleFd_;
}

void TLogger::write(ELevel level, std::string_view msg, std::span<const TLogField> fields,
                    const std::source_location& loc) const {
    if (structuredLog) emit(*structuredLog, level, msg, fields, loc);
}

void TLogger::Panic(std::string_view msg, std::source_location loc) const {
    if (Enabled(ELevel::Panic)) write(ELevel::Panic, msg, {}, loc);
}
void TLogger::Fatal(std::string_view msg, std::source_location loc) const {
    if (Enabled(ELevel::Fatal)) write(ELevel::Fatal, msg, {}, loc);
}

std::optional<TAccessLog> TLogger::GetMiddlewareLogInstance(bool withReferer, bool withUserAgent) const {
    if (!structuredLog) return std::nullopt;
    return TAccessLog(structuredLog, atomLevel, withReferer, withUserAgent);
}

TAccessLog::TAccessLog(std::shared_ptr<detail::TStructuredLogger> log,
                       std::shared_ptr<std::atomic<int>> level, bool withReferer, bool withUserAgent)
    : log_(std::move(log)), level_(std::move(level)), withReferer_(withReferer), withUserAgent_(withUserAgent) {}

void TAccessLog::Served(const TServedRecord&, std::source_location loc) const {
    if (level_->load() <= 0) emit(*log_, ELevel::Info, "Served", {}, loc);
}

void TLogger::UpdateVerboseLevel(int64_t v) { atomLevel->store(static_cast<int>(selectLoggerLevel(v))); }
void TLogger::UpdateFileConfig(std::string, int64_t, int64_t, int64_t, int64_t v) { UpdateVerboseLevel(v); }
void TLogger::UpdateFilePath(std::string) {}
void TLogger::UpdateSplitSize(int64_t) {}
void TLogger::UpdateBackupFiles(int64_t) {}
void TLogger::UpdateMaxAge(int64_t) {}

}  // namespace WLogger
