#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HCollectionBus/CollectionBus.hpp"
#include "WCollectionEngine/IModule.hpp"
#include "WCollectionStorage/CollectionStorage.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace WCollectionEngine {

// One started client.
struct client {
    std::shared_ptr<IModule> interfaceModule;
    std::shared_ptr<HCollectionBus::TCollectBUS> pipeCollectionBUS;
    std::shared_ptr<WCollectionStorage::TStorage> storage;
};

using clientInstances = std::map<std::string, client>;

// Turns the configured clients into running ones, one after the other, then idles.
class TCollectionEngine {
  public:
    TCollectionEngine(const WConfigLoader::TConfigLoader& config, WLogger::TLogger log);
    ~TCollectionEngine();
    TCollectionEngine(const TCollectionEngine&) = delete;
    TCollectionEngine& operator=(const TCollectionEngine&) = delete;

    // Starts every enabled client, then idles until Stop.
    void StartEngine();

    // Orderly stop: every driver stops, then each unpack task and storage writer finishes what
    // it holds, so that every message counted as received is written or refused. Waits for
    // StartEngine to return, unless a client is still connecting: then the clients already
    // running are stopped and drained, and that one is left to its start-up loop.
    void Stop();

    const WConfigLoader::TConfigLoader& parameters;
    clientInstances clients;
    WLogger::TLogger logger;

  private:
    void stopClients();
    static void stopAndDrain(const std::vector<client>& running);

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool running_ = false;
    // StartEngine is inside the StartClientModule of startingID_.
    bool starting_ = false;
    std::string startingID_;
};

std::shared_ptr<TCollectionEngine> NewCollectionEngine(const WConfigLoader::TConfigLoader& config,
                                                       WLogger::TLogger log);

}  // namespace WCollectionEngine
