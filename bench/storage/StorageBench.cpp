// Lines per second of the storage writer for 200-byte frames, set against the floor: a plain
// loop of the system calls every kept frame costs (mkdir of the existing day directory, open
// for append, write, fstat, close), measured in the same run on the same disk.
#include <fcntl.h>
#include <sys/resource.h>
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

// User and system CPU time of the whole process, in seconds.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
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

// With blocking sends the producer is woken for every line the writer takes once the bus is
// full; paced sends top the bus up from half full; a prefilled bus is closed before the writer
// starts and drained with no other thread of this process running, so only the writer's own
// cost shows.
enum class EFeed { Blocking, Paced, Prefilled };

double writerBatch(const WConfigLoader::TConfigLoader& config, const WLogger::TLogger& logger,
                   const std::string& payload, EFeed feed) {
    const HCollectionBus::TCollectProtocol model{"Furnace", "A7", {kStamp, payload}};
    double seconds = 0;
    if (feed == EFeed::Prefilled) {
        for (int done = 0; done < kBatch; done += HCollectionBus::kQueueCapacity) {
            auto bus = HCollectionBus::NewCollectBUS();
            for (std::size_t i = 0; i < HCollectionBus::kQueueCapacity; ++i) {
                bus->Send(HCollectionBus::TCollectProtocol(model));
            }
            bus->Close();
            auto storage = WCollectionStorage::NewStorage("line1", bus, config, logger, "csv");
            const auto start = std::chrono::steady_clock::now();
            storage->StartStorageFiles();
            storage->Wait();
            seconds += Seconds(std::chrono::steady_clock::now() - start).count();
        }
        return seconds * kBatch /
               ((kBatch + HCollectionBus::kQueueCapacity - 1) / HCollectionBus::kQueueCapacity *
                HCollectionBus::kQueueCapacity);
    }

    std::vector<HCollectionBus::TCollectProtocol> frames(kBatch, model);
    auto bus = HCollectionBus::NewCollectBUS();
    auto storage = WCollectionStorage::NewStorage("line1", bus, config, logger, "csv");
    const auto start = std::chrono::steady_clock::now();
    storage->StartStorageFiles();
    for (auto& f : frames) {
        if (feed == EFeed::Paced && bus->Len() >= HCollectionBus::kQueueCapacity) {
            while (bus->Len() > HCollectionBus::kQueueCapacity / 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        bus->Send(std::move(f));
    }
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

    const EFeed feed = static_cast<EFeed>(state.range(0));
    double floorSeconds = 0, writerSeconds = 0, floorCpu = 0, writerCpu = 0;
    for (auto _ : state) {
        // Interleaved so that both see the same disk and the same neighbours.
        double cpu = processCpuSeconds();
        floorSeconds += floorBatch(floorDir, floorFile, line);
        floorCpu += processCpuSeconds() - cpu;
        cpu = processCpuSeconds();
        writerSeconds += writerBatch(config, logger, payload, feed);
        writerCpu += processCpuSeconds() - cpu;
    }
    const double lines = static_cast<double>(state.iterations()) * kBatch;
    state.SetLabel(feed == EFeed::Blocking ? "blocking sends"
                   : feed == EFeed::Paced  ? "paced sends"
                                           : "prefilled bus");
    state.counters["writer_lines_per_s"] = lines / writerSeconds;
    state.counters["floor_lines_per_s"] = lines / floorSeconds;
    state.counters["ratio_to_floor"] = floorSeconds / writerSeconds;
    // On a machine shared with other work, wall time also counts the waits for a CPU; the CPU
    // time spent per line is what the writer adds to the system calls.
    state.counters["cpu_ratio_to_floor"] = floorCpu / writerCpu;

    ::close(devNull);
    fs::remove_all(root);
}
BENCHMARK(BM_StorageWriterAgainstFloor)
    ->Arg(static_cast<int>(EFeed::Blocking))
    ->Arg(static_cast<int>(EFeed::Paced))
    ->Arg(static_cast<int>(EFeed::Prefilled))
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
