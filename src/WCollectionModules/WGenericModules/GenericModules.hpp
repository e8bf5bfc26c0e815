#pragma once

#include <memory>
#include <thread>

#include "HCollectionBus/CollectionBus.hpp"
#include "HError/Error.hpp"
#include "WCollectionDrivers/WMQTTDriver/MQTTDriver.hpp"
#include "WCollectionEngine/IModule.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace WGenericModules {

// Writes the current UTC time as 2024-03-05T08:15:42.123Z (milliseconds cut) into out[0..23].
void FormatUTCStamp(char (&out)[24]);

// Serves a GENERIC client: payloads are opaque, named after the configured module and stamped
// with the time they are unpacked.
class TGenericModules : public WCollectionEngine::IModule {
  public:
    TGenericModules(WConfigLoader::TParameters params, WLogger::TLogger log);
    ~TGenericModules() override;
    TGenericModules(const TGenericModules&) = delete;
    TGenericModules& operator=(const TGenericModules&) = delete;

    HError::TStatus StartClientModule() override;
    void Stop() override;
    void Wait() override;

    HCollectionBus::TCollectProtocol formatCollection;
    std::shared_ptr<HCollectionBus::TCollectBUS> CollectionBUS;
    WConfigLoader::TParameters genericParameters;
    std::shared_ptr<WMQTTDriver::TMQTTDriver> mqttPackage;
    WLogger::TLogger logger;

  private:
    void unpackMQTTData(std::shared_ptr<HCollectionBus::DriverChan> chan);

    std::thread unpackTask_;
};

std::shared_ptr<TGenericModules> NewGenericConnector(WConfigLoader::TParameters params,
                                                     WLogger::TLogger log);

}  // namespace WGenericModules
