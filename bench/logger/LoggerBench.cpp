#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "WLogger/Logger.hpp"

namespace {

// A log file in a fresh temporary directory; the console copy goes to /dev/null.
struct TBenchLogger {
    explicit TBenchLogger(int64_t verbose) {
        char tmpl[] = "/tmp/quorvane-logbench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        devNull = ::open("/dev/null", O_WRONLY);
        log = WLogger::NewLogger(dir + "/bench.log", 0, 1, 0, devNull);
        log.InitLogger(verbose);
    }
    ~TBenchLogger() {
        ::close(devNull);
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    int devNull = -1;
    WLogger::TLogger log;
};

constexpr std::string_view kMessage = "new frame for client line1 device VRAX-1234 queued";

void BM_RecordBelowLevel(benchmark::State& state) {
    TBenchLogger b(0);
    for (auto _ : state) b.log.Debug(kMessage);
}
BENCHMARK(BM_RecordBelowLevel);

void BM_RecordWritten(benchmark::State& state) {
    TBenchLogger b(0);
    for (auto _ : state) b.log.Info(kMessage);
}
BENCHMARK(BM_RecordWritten);

// The system calls alone: lines of the same sizes, one write() to a file and one to /dev/null.
void BM_TwoWritesOnly(benchmark::State& state) {
    TBenchLogger b(0);
    b.log.Info(kMessage);
    const std::string json(std::filesystem::file_size(b.dir + "/bench.log") - 1, 'j');
    const std::string jsonLine = json + "\n";
    const std::string consoleLine(jsonLine.size() - 40, 'c');
    int fd = ::open((b.dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, jsonLine.data(), jsonLine.size()));
        benchmark::DoNotOptimize(::write(b.devNull, consoleLine.data(), consoleLine.size()));
    }
    ::close(fd);
    state.counters["json_bytes"] = static_cast<double>(jsonLine.size());
}
BENCHMARK(BM_TwoWritesOnly);

void BM_AccessRecordWritten(benchmark::State& state) {
    TBenchLogger b(0);
    auto access = b.log.GetMiddlewareLogInstance(true, true);
    WLogger::TServedRecord r{"HTTP/1.1", "/api/v1/Explorer",
                             "",         0.000734,
                             200,        5120,
                             "",         "Mozilla/5.0 (X11; Linux x86_64)"};
    for (auto _ : state) access->Served(r);
}
BENCHMARK(BM_AccessRecordWritten);

// An error record with its stack trace, after the first one has loaded the debug information.
void BM_ErrorRecordWithStack(benchmark::State& state) {
    TBenchLogger b(0);
    b.log.Error("warm-up");
    for (auto _ : state) b.log.Error("can't open data file");
}
BENCHMARK(BM_ErrorRecordWithStack);

}  // namespace

BENCHMARK_MAIN();
