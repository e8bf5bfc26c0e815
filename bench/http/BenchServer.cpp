// The web interface alone, for load tests from outside:
//   bench_http_server <staticFolder> <dataDir> <logFile> [port] [verboseLevel]
// Serves on 127.0.0.1; the trusted directory "data" is shown as /Home/Data/. Prints the port.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerHandler/ServerHandler.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s staticFolder dataDir logFile [port] [verboseLevel]\n",
                     argv[0]);
        return 2;
    }
    WConfigLoader::TConfigLoader config;
    config.ServerSettings.IPAddress = "127.0.0.1";
    config.ServerSettings.Port = argc > 4 ? argv[4] : "0";
    config.ServerSettings.StaticFolderPath = argv[1];
    config.CollectionEngine.OutputDir = argv[2];
    config.TrustedDirs["data"] = {argv[2], "Data"};
    int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    WLogger::TLogger logger = WLogger::NewLogger(argv[3], 100, 1, 1, quiet);
    logger.InitLogger(argc > 5 ? std::atoll(argv[5]) : 0);

    auto server = WServerHandler::NewServerHandler(config, logger);
    auto port = server.Start();
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().Error().c_str());
        return 1;
    }
    std::printf("%u\n", port.value());
    std::fflush(stdout);
    server.waitUntilClose();
}
