#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "HCollectionBus/CollectionBus.hpp"
#include "HError/Error.hpp"
#include "WCollectionDrivers/WMQTTDriver/MQTTDriver.hpp"
#include "WCollectionEngine/IModule.hpp"
#include "WCollectionModules/Parsers/Parsers.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace WAnalyzerModules {

// The one implementation behind the VRAX and QIV modules, which differ only in their names.
// Frames are JSON; each is named after the device it declares (meta.model, meta.eqpSerialNumber).
class TAnalyzerMQTTConnector : public WCollectionEngine::IModule {
  public:
    TAnalyzerMQTTConnector(WConfigLoader::TParameters params, WLogger::TLogger log);
    ~TAnalyzerMQTTConnector() override;
    TAnalyzerMQTTConnector(const TAnalyzerMQTTConnector&) = delete;
    TAnalyzerMQTTConnector& operator=(const TAnalyzerMQTTConnector&) = delete;

    HError::TStatus StartClientModule() override;
    void Stop() override;
    void Wait() override;

    // Checks one payload and fills formatCollection from it; false (after logging why) when the
    // frame is refused. The unpack task's step for one payload, without the queues.
    bool unpackFrame(HCollectionBus::TPayload&& payload);

    HCollectionBus::TCollectProtocol formatCollection;
    std::shared_ptr<HCollectionBus::TCollectBUS> CollectionBUS;
    WConfigLoader::TParameters analyzerParameters;
    std::shared_ptr<WMQTTDriver::TMQTTDriver> mqttPackage;
    WLogger::TLogger logger;
    Parsers::TJSONBasicInfo basicInfo;  // the frame being handled, decoded afresh each time

  private:
    void unpackMQTTData(std::shared_ptr<HCollectionBus::DriverChan> chan);
    bool usableAsPathComponent(std::string_view what, const std::string& value) const;

    std::thread unpackTask_;
};

}  // namespace WAnalyzerModules
