#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace WLogger {

enum class ELevel : int {
    Debug = -1,
    Info = 0,
    Warn = 1,
    Error = 2,
    DPanic = 3,
    Panic = 4,
    Fatal = 5
};

// -1..5 map to their level; any other number gives Error.
ELevel selectLoggerLevel(int64_t verboseLevel) noexcept;
std::string_view LevelName(ELevel level) noexcept;

// One extra field of a structured record (only the access log adds fields).
struct TLogField {
    std::string_view key;
    std::variant<std::string_view, int64_t, double> value;
};

namespace detail {
class TRotatingWriter;
class TStructuredLogger;
}  // namespace detail

// What the access log knows of one answered request; filled by the server's response wrapper.
struct TServedRecord {
    std::string_view proto;
    std::string_view path;
    std::string_view reqId;
    double latSeconds = 0;
    int status = 0;
    int64_t size = 0;
    std::string_view referer;    // the response's Referer if set, else the request's
    std::string_view userAgent;  // the response's User-Agent if set, else the request's
};

// The access-log layer bound to a logger: the server wraps every request with it and calls
// Served once the handler has returned.
class TAccessLog {
  public:
    void Served(const TServedRecord& record,
                std::source_location loc = std::source_location::current()) const;

  private:
    friend class TLogger;
    TAccessLog(std::shared_ptr<detail::TStructuredLogger> log,
               std::shared_ptr<std::atomic<int>> level, bool withReferer, bool withUserAgent);
    std::shared_ptr<detail::TStructuredLogger> log_;
    std::shared_ptr<std::atomic<int>> level_;
    bool withReferer_;
    bool withUserAgent_;
};

// A small handle copied by value into every object that logs; all copies share one writer,
// one level and one structured logger. A default-constructed handle logs nothing.
class TLogger {
  public:
    TLogger() = default;

    // Completes the handle; called once, before any copy is made.
    void InitLogger(int64_t verboseLevel);

    // The level test: the only cost of a record below the minimum level.
    bool Enabled(ELevel level) const noexcept {
        return atomLevel && static_cast<int>(level) >= atomLevel->load(std::memory_order_relaxed);
    }

    void Debug(std::string_view msg,
               std::source_location loc = std::source_location::current()) const {
        if (Enabled(ELevel::Debug)) write(ELevel::Debug, msg, {}, loc);
    }
    void Info(std::string_view msg,
              std::source_location loc = std::source_location::current()) const {
        if (Enabled(ELevel::Info)) write(ELevel::Info, msg, {}, loc);
    }
    void Warn(std::string_view msg,
              std::source_location loc = std::source_location::current()) const {
        if (Enabled(ELevel::Warn)) write(ELevel::Warn, msg, {}, loc);
    }
    void Error(std::string_view msg,
               std::source_location loc = std::source_location::current()) const {
        if (Enabled(ELevel::Error)) write(ELevel::Error, msg, {}, loc);
    }
    void DPanic(std::string_view msg,
                std::source_location loc = std::source_location::current()) const {
        if (Enabled(ELevel::DPanic)) write(ELevel::DPanic, msg, {}, loc);
    }
    // Panic aborts and Fatal exits with status 1 once the record is written.
    [[noreturn]] void Panic(std::string_view msg,
                            std::source_location loc = std::source_location::current()) const;
    [[noreturn]] void Fatal(std::string_view msg,
                            std::source_location loc = std::source_location::current()) const;

    // A record with extra fields, in the order given.
    void Log(ELevel level, std::string_view msg, std::span<const TLogField> fields,
             std::source_location loc = std::source_location::current()) const {
        if (Enabled(level)) write(level, msg, fields, loc);
    }

    std::shared_ptr<detail::TStructuredLogger> GetLogInstance() const { return structuredLog; }

    // Absent when the structured logger is (InitLogger has not run).
    std::optional<TAccessLog> GetMiddlewareLogInstance(bool withReferer, bool withUserAgent) const;

    void UpdateVerboseLevel(int64_t verboseLevel);
    void UpdateFileConfig(std::string filePath, int64_t splitSize, int64_t backupFiles,
                          int64_t maxAge, int64_t verboseLevel);
    void UpdateFilePath(std::string filePath);
    void UpdateSplitSize(int64_t splitSize);
    void UpdateBackupFiles(int64_t backupFiles);
    void UpdateMaxAge(int64_t maxAge);

  private:
    friend TLogger NewLogger(std::string, int64_t, int64_t, int64_t, int);
    void write(ELevel level, std::string_view msg, std::span<const TLogField> fields,
               const std::source_location& loc) const;

    std::shared_ptr<detail::TRotatingWriter> fileLoggerParameters;
    std::shared_ptr<std::atomic<int>> atomLevel;
    std::shared_ptr<detail::TStructuredLogger> structuredLog;
    int consoleFd_ = 1;
};

// consoleFd: where the console copy goes (standard output; tests may pass another descriptor).
TLogger NewLogger(std::string filePath, int64_t splitSize, int64_t backupFiles, int64_t maxAge,
                  int consoleFd = 1);

}  // namespace WLogger
