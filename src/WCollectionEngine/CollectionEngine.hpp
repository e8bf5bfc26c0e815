#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    // StartEngine to return.
    void Stop();

    const WConfigLoader::TConfigLoader& parameters;
    clientInstances clients;
    WLogger::TLogger logger;

  private:
    void stopClients();

    std::mutex mu_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool running_ = false;
};

std::shared_ptr<TCollectionEngine> NewCollectionEngine(const WConfigLoader::TConfigLoader& config,
                                                       WLogger::TLogger log);

}  // namespace WCollectionEngine
