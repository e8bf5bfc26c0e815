#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "HError/Error.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerAPI/ServerAPI.hpp"
#include "WServerHandler/Router.hpp"
#include "WServerWebPages/ServerWebPages.hpp"

namespace WServerHandler {

class THttpServer;

// The web interface: pages, API, static files and metrics behind one router with the access
// log, served over plain HTTP on the configured address.
class TServerHandler {
  public:
    const WConfigLoader::TConfigLoader& parameters;
    WLogger::TLogger logger;
    std::shared_ptr<TRouter> mainRouter;
    std::shared_ptr<WServerWebPages::TServerWebPages> webPage;
    std::shared_ptr<WServerAPI::TServerAPI> API;

    TServerHandler(const WConfigLoader::TConfigLoader& parameters, WLogger::TLogger logger);
    ~TServerHandler();  // Stop()
    TServerHandler(TServerHandler&&) noexcept;
    TServerHandler(const TServerHandler&) = delete;

    // Builds everything and serves on the calling thread. Never returns: after a listener
    // failure, logged at Error, the thread idles.
    [[noreturn]] void StartServer();

    // Builds everything, binds, serves on a thread of its own and returns the bound port; a
    // listener failure is logged and returned.
    HError::TResult<uint16_t> Start();
    // Closes the listener and the open connections.
    void Stop();

    TRouter webPages();
    TRouter apiEndpoints();
    [[noreturn]] void waitUntilClose();

  private:
    void build();
    std::string listenAddress() const;

    std::unique_ptr<THttpServer> server_;
    std::thread serveThread_;
};

TServerHandler NewServerHandler(const WConfigLoader::TConfigLoader& parameters,
                                WLogger::TLogger logger);

}  // namespace WServerHandler
