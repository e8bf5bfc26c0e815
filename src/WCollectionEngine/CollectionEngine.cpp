/*
 * Builds a module and a storage writer for each enabled client, starts them one at a time, idles
 * until Stop, then stops all drivers before draining modules and storages. One mutex guards the
 * client map and the flags; the condition variable wakes the idle loop and lets Stop wait for
 * StartEngine to return. A client is entered in the map before its blocking start, so Stop can
 * tell it apart from the ones already running.
 */
#include "WCollectionEngine/CollectionEngine.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "HMetrics/Metrics.hpp"
#include "WCollectionModules/WGenericModules/GenericModules.hpp"
#include "WCollectionModules/WQIVModules/QIV_MQTT.hpp"
#include "WCollectionModules/WVRAXModules/VRAX_MQTT.hpp"

namespace WCollectionEngine {

namespace {

struct TBuilt {
    std::shared_ptr<IModule> module;
    std::shared_ptr<HCollectionBus::TCollectBUS> bus;
    std::string extension;
};

// The dispatch table: whole texts, letter case included.
std::optional<TBuilt> buildModule(const WConfigLoader::TParameters& p,
                                  const WLogger::TLogger& log) {
    // A driver type other than exactly "MQTT", or a module type outside the three below, gives no
    // module, and StartEngine skips that client without a log line.
    if (p.DriverType != "MQTT") return std::nullopt;
    if (p.ModuleType == "VRAX") {
        auto m = WVRAXModules::NewVRAXMQTTConnector(p, log);
        return TBuilt{m, m->CollectionBUS, "jsonl"};
    }
    if (p.ModuleType == "QIV") {
        auto m = WQIVModules::NewQIVMQTTConnector(p, log);
        return TBuilt{m, m->CollectionBUS, "jsonl"};
    }
    if (p.ModuleType == "GENERIC") {
        auto m = WGenericModules::NewGenericConnector(p, log);
        // Only the generic connector takes its extension from the configuration; the other two
        // write "jsonl".
        return TBuilt{m, m->CollectionBUS, p.FileExtension};
    }
    return std::nullopt;
}

}  // namespace

TCollectionEngine::TCollectionEngine(const WConfigLoader::TConfigLoader& config,
                                     WLogger::TLogger log)
    : parameters(config), logger(std::move(log)) {}

TCollectionEngine::~TCollectionEngine() {
    Stop();
}

std::shared_ptr<TCollectionEngine> NewCollectionEngine(const WConfigLoader::TConfigLoader& config,
                                                       WLogger::TLogger log) {
    return std::make_shared<TCollectionEngine>(config, std::move(log));
}

void TCollectionEngine::StartEngine() {
    {
        std::lock_guard lock(mu_);
        // If Stop came first, running_ stays false, so nothing starts and that Stop returns
        // without waiting.
        if (stopRequested_) return;
        running_ = true;
    }

    // 1. Permission bits 0777 before the file-creation mask, as create_directories uses.
    const std::string& outputDir = parameters.CollectionEngine.OutputDir;
    std::error_code ec;
    std::filesystem::create_directories(outputDir, ec);
    // A failed creation is only logged; the clients are still started.
    if (ec)
        logger.Error("Can't create output directories for data : mkdir " + outputDir + ": " +
                     ec.message());

    // 2.
    HMetrics::TCounter& clientsCount = HMetrics::DefaultRegistry().Counter(
        "quorvane_clients_count", "The total number of client running");

    // 3.
    for (const auto& [id, params] : parameters.Clients) {
        {
            std::lock_guard lock(mu_);
            if (stopRequested_) break;
        }
        if (!params.Enable) {
            logger.Info("The client " + id + " has not been enabled !");
            continue;
        }
        // Counted before building, so a client whose types match no module still counts.
        clientsCount.Inc();
        auto built = buildModule(params, logger);
        if (!built) continue;
        auto storage =
            WCollectionStorage::NewStorage(id, built->bus, parameters, logger, built->extension);
        {
            std::lock_guard lock(mu_);
            // Checked again after building: if Stop arrived meanwhile, this client is never
            // registered and its module never started.
            if (stopRequested_) break;
            // Registered before the blocking start, with starting_ and startingID_ set, so a Stop
            // during that start can drain every other client and skip this one.
            clients[id] = client{built->module, built->bus, storage};
            starting_ = true;
            startingID_ = id;
        }
        HError::TStatus started = built->module->StartClientModule();
        {
            std::lock_guard lock(mu_);
            starting_ = false;
            if (!started) clients.erase(id);
        }
        if (!started) {
            logger.Error("The MQTTDriver for client " + id +
                         " failed to start with error : " + started.error().Error());
            // One failed start ends the loop: later clients are not started, yet the engine still
            // idles until Stop.
            break;
        }
        storage->StartStorageFiles();
        logger.Info("The client " + id + " has been created and launched correctly");
    }

    // 4. Idle; only an orderly stop ends it.
    {
        std::unique_lock lock(mu_);
        while (!stopRequested_) cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Drains whatever Stop left in the map, including a client whose start was under way when Stop
    // ran.
    stopClients();
    {
        std::lock_guard lock(mu_);
        running_ = false;
    }
    cv_.notify_all();
}

void TCollectionEngine::Stop() {
    std::vector<client> running;
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        // A client's start-up loop can hold the engine's task for minutes (ten attempts of up to
        // 30 s): the clients already running are drained from here, and the one still
        // connecting is left behind.
        if (starting_) {
            for (auto it = clients.begin(); it != clients.end();) {
                if (it->first == startingID_) {
                    ++it;
                    continue;
                }
                running.push_back(std::move(it->second));
                it = clients.erase(it);
            }
        }
    }
    cv_.notify_all();
    // With no start under way, running is empty, and the idle loop's stopClients does all the
    // draining.
    stopAndDrain(running);
    std::unique_lock lock(mu_);
    // Returns at once if a start is still under way, leaving that client's drain to StartEngine.
    cv_.wait(lock, [&] { return !running_ || starting_; });
}

void TCollectionEngine::stopClients() {
    std::vector<client> running;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, c] : clients) running.push_back(c);
    }
    stopAndDrain(running);
}

void TCollectionEngine::stopAndDrain(const std::vector<client>& running) {
    // Every module is stopped before any is waited for, so the drivers disconnect together. Each
    // module is drained before its storage, since the unpack task closes the bus that the storage
    // reads.
    for (const auto& c : running) c.interfaceModule->Stop();
    for (const auto& c : running) {
        c.interfaceModule->Wait();
        c.storage->Wait();
    }
}

}  // namespace WCollectionEngine
