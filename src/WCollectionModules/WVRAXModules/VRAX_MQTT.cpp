/*
 * Names the VRAX family and builds it; the shared analyzer connector it derives from does all the
 * work.
 */
#include "WCollectionModules/WVRAXModules/VRAX_MQTT.hpp"

namespace WVRAXModules {

TVRAXMQTTConnector::TVRAXMQTTConnector(WConfigLoader::TParameters params, WLogger::TLogger log)
    : TAnalyzerMQTTConnector(std::move(params), std::move(log)),
      vraxParameters(analyzerParameters) {}

std::shared_ptr<TVRAXMQTTConnector> NewVRAXMQTTConnector(WConfigLoader::TParameters params,
                                                         WLogger::TLogger log) {
    return std::make_shared<TVRAXMQTTConnector>(std::move(params), std::move(log));
}

}  // namespace WVRAXModules
