// In-process figures over a loopback keep-alive connection: small static file, status page
// (templates parsed at every request) and a 64 MiB download.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerHandler/ServerHandler.hpp"
#include "support/HttpClient.hpp"

namespace {

// 64u << 20 is 67,108,864 bytes, and the file below is written as 64 blocks of 1 MiB, which divide
// it exactly.
constexpr size_t kDownloadSize = 64u << 20;

// benchServer builds this once: a temporary folder holding data/big.bin, and a server on loopback
// whose port is kept for the clients. With Port "0" that port is chosen at bind time.
struct TBenchServer {
    std::filesystem::path dir;
    WConfigLoader::TConfigLoader config;
    std::unique_ptr<WServerHandler::TServerHandler> server;
    uint16_t port = 0;

    TBenchServer() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
        // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl names the new folder
        // afterwards; no benchmark can run without it, hence the abort.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::filesystem::create_directories(dir / "data");
        {
            // The scope closes the stream, so the whole file is flushed before the server can
            // serve it.
            std::ofstream big(dir / "data" / "big.bin", std::ios::binary);
            std::string block(1 << 20, '\x07');
            for (size_t i = 0; i < kDownloadSize / block.size(); ++i) big << block;
        }
        config.ServerSettings.IPAddress = "127.0.0.1";
        config.ServerSettings.Port = "0";
        config.ServerSettings.StaticFolderPath = std::string(QUORVANE_SOURCE_DIR) + "/web";
        config.CollectionEngine.OutputDir = (dir / "data").string();
        // The key "data" is the DirID that the download target names.
        config.TrustedDirs["data"] = {(dir / "data").string(), "Data"};
        int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Warn level: the figures are those of the server, not of the access log.
        WLogger::TLogger logger =
            WLogger::NewLogger((dir / "bench.log").string(), 100, 1, 1, quiet);
        logger.InitLogger(1);
        server = std::make_unique<WServerHandler::TServerHandler>(
            WServerHandler::NewServerHandler(config, logger));
        auto p = server->Start();
        if (!p) std::abort();
        port = p.value();
    }
    // The server goes first, so it stops serving before its files are removed; the error_code form
    // keeps remove_all from throwing inside a destructor.
    ~TBenchServer() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A function-local static: the first benchmark that asks starts the server, every later one shares
// it, and it is destroyed at exit.
TBenchServer& benchServer() {
    static TBenchServer s;
    return s;
}

// One client per run, reused for every iteration; the first non-200 reply ends the run with an
// error, and the summed body sizes give the bytes-per-second figure.
void runGets(benchmark::State& state, const std::string& target) {
    TestSupport::THttpClient client("127.0.0.1", benchServer().port);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = client.Get(target);
        if (r.status != 200) {
            state.SkipWithError(("status " + std::to_string(r.status)).c_str());
            break;
        }
        bytes += r.body.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_StaticFile(benchmark::State& state) {
    runGets(state, "/static/css/app.css");
}
void BM_StatusPage(benchmark::State& state) {
    runGets(state, "/status");
}
void BM_NotFound(benchmark::State& state) {
    TestSupport::THttpClient client("127.0.0.1", benchServer().port);
    for (auto _ : state) benchmark::DoNotOptimize(client.Get("/nowhere"));
}
void BM_Download64MiB(benchmark::State& state) {
    runGets(state, "/api/v1/Download?File=/Home/Data/big.bin&DirID=data");
}

BENCHMARK(BM_StaticFile);
BENCHMARK(BM_StatusPage);
BENCHMARK(BM_NotFound);
// Milliseconds, since each iteration moves the whole 64 MiB file.
BENCHMARK(BM_Download64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
