#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "WCollectionEngine/CollectionEngine.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerHandler/ServerHandler.hpp"
#include "store/store.hpp"

namespace {

constexpr const char* kVersion = "1.01";

[[noreturn]] void waitUntilClose() {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string configDirectory(int argc, char** argv) {
    return argc > 1 ? argv[1] : ".";
}

void reportLaunchFailure(const HError::TError& err) {
    std::fputs("FAILED TO LAUNCH QUORVANE ! PLEASE CHECK YOUR CONFIGURATION FILE AND RELAUNCH !\n",
               stdout);
    std::fputs(("Error code : " + err.Error() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

WLogger::TLogger startLogger(const WConfigLoader::TLogging& settings) {
    WLogger::TLogger logger = WLogger::NewLogger(settings.Output, settings.SplitSizeInMB,
                                                 settings.MaxBackupFiles, settings.MaxAgeInDay);
    logger.InitLogger(settings.VerboseLevel);
    return logger;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// SIGINT and SIGTERM are blocked in every thread and taken here, on an ordinary thread, so the
// stop can take locks and log. The first one drains the recorder to disk; a second one, while
// that runs, ends the process at once.
void watchStopSignals(std::shared_ptr<WCollectionEngine::TCollectionEngine> engine,
                      WLogger::TLogger logger) {
    std::thread([engine = std::move(engine), logger] {
        const sigset_t set = stopSignals();
        int sig = 0;
        sigwait(&set, &sig);
        logger.Info(
            fmt::format("Quorvane is stopping (signal {}): no new message is taken, "
                        "queued frames are written to disk.",
                        sig));
        std::thread([] {
            const sigset_t again = stopSignals();
            int second = 0;
            sigwait(&again, &second);
            std::_Exit(128 + second);
        }).detach();

        engine->Stop();
        const int64_t received = store::Store.DataReceived();
        const int64_t written = store::Store.DataWritten();
        logger.Info(
            fmt::format("Quorvane stopped: {} messages received, {} lines written, {} "
                        "frames refused or skipped.",
                        received, written, received - written));
        // Other threads are still running (HTTP connections): leave without running destructors.
        std::_Exit(0);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    // Shared by reference with every task for the whole life of the process; never destroyed.
    static WConfigLoader::TConfigLoader config =
        WConfigLoader::NewConfigLoader(configDirectory(argc, argv), "config", "toml");
    if (HError::TStatus loaded = config.UpdateConfig(); !loaded) {
        reportLaunchFailure(loaded.error());
        waitUntilClose();
    }

    // Before any thread exists, so that every thread inherits the mask.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    WLogger::TLogger logger = startLogger(config.Logging);
    logger.Info(fmt::format("Quorvane - Version {}", kVersion));
    logger.Info("Config File has been read.");

    std::shared_ptr<WCollectionEngine::TCollectionEngine> engine =
        WCollectionEngine::NewCollectionEngine(config, logger);
    watchStopSignals(engine, logger);
    std::thread([engine] { engine->StartEngine(); }).detach();

    static WServerHandler::TServerHandler server = WServerHandler::NewServerHandler(config, logger);
    server.StartServer();
}
