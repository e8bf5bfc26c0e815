// Lines per second of the storage writer for 200-byte frames, set against the floor: a plain
// loop of the system calls every kept frame costs (mkdir of the existing day directory, open
// for append, write, fstat, close), measured in the same run on the same disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "WCollectionStorage/CollectionStorage.hpp"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr int kBatch = 20000;
constexpr const char* kStamp = "2024-03-05T09:15:42.123Z";

double floorBatch(const std::string& dir, const std::string& file, const std::string& line) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        ::mkdir(dir.c_str(), 0777);
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::abort();
        }
        struct stat st {};
        ::fstat(fd, &st);
        benchmark::DoNotOptimize(st.st_size);
        ::close(fd);
    }
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

double writerBatch(const WConfigLoader::TConfigLoader& config, const WLogger::TLogger& logger,
                   const std::string& payload) {
    std::vector<HCollectionBus::TCollectProtocol> frames(
        kBatch, HCollectionBus::TCollectProtocol{"Furnace", "A7", {kStamp, payload}});
    auto bus = HCollectionBus::NewCollectBUS();
    auto storage = WCollectionStorage::NewStorage("line1", bus, config, logger, "csv");
    const auto start = std::chrono::steady_clock::now();
    storage->StartStorageFiles();
    for (auto& f : frames) bus->Send(std::move(f));
    bus->Close();
    storage->Wait();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void BM_StorageWriterAgainstFloor(benchmark::State& state) {
    char tmpl[] = "/tmp/quorvane-bench-storage-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path root = tmpl;

    WConfigLoader::TConfigLoader config;
    config.CollectionEngine.OutputDir = (root / "records").string();
    config.CollectionEngine.SplitSizeMB = 1000;
    config.CollectionEngine.SamplingTimeSeconds = 0;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    WLogger::TLogger logger = WLogger::NewLogger((root / "bench.log").string(), 100, 1, 1, devNull);
    logger.InitLogger(0);

    const std::string payload(200, 'p');
    const std::string floorDir = (root / "floor/line1/Furnace/A7/2024/03/05").string();
    fs::create_directories(floorDir);
    const std::string floorFile = floorDir + "/2024_03_05_Furnace_A7_Part_1.csv";
    const std::string line = payload + "\n";

    double floorSeconds = 0, writerSeconds = 0;
    for (auto _ : state) {
        // Interleaved so that both see the same disk and the same neighbours.
        floorSeconds += floorBatch(floorDir, floorFile, line);
        writerSeconds += writerBatch(config, logger, payload);
    }
    const double lines = static_cast<double>(state.iterations()) * kBatch;
    state.counters["writer_lines_per_s"] = lines / writerSeconds;
    state.counters["floor_lines_per_s"] = lines / floorSeconds;
    state.counters["ratio_to_floor"] = floorSeconds / writerSeconds;

    ::close(devNull);
    fs::remove_all(root);
}
BENCHMARK(BM_StorageWriterAgainstFloor)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
