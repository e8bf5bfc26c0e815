#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "WCollectionEngine/CollectionEngine.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace {

constexpr const char* kVersion = "1.01";

// Nothing reacts to a stop request: the process idles until it is killed from outside.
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

}  // namespace

int main(int argc, char** argv) {
    WConfigLoader::TConfigLoader config =
        WConfigLoader::NewConfigLoader(configDirectory(argc, argv), "config", "toml");
    if (HError::TStatus loaded = config.UpdateConfig(); !loaded) {
        reportLaunchFailure(loaded.error());
        waitUntilClose();
    }

    WLogger::TLogger logger = startLogger(config.Logging);
    logger.Info(fmt::format("Quorvane - Version {}", kVersion));
    logger.Info("Config File has been read.");

    // The engine lives as long as the process; its task is never joined.
    std::shared_ptr<WCollectionEngine::TCollectionEngine> engine =
        WCollectionEngine::NewCollectionEngine(config, logger);
    std::thread([engine] { engine->StartEngine(); }).detach();

    waitUntilClose();
}
