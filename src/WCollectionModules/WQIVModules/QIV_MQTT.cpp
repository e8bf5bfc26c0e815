/*
 * Names the QIV family and builds it; the shared analyzer connector it derives from does all the
 * work.
 */
#include "WCollectionModules/WQIVModules/QIV_MQTT.hpp"

namespace WQIVModules {

TQIVMQTTConnector::TQIVMQTTConnector(WConfigLoader::TParameters params, WLogger::TLogger log)
    : TAnalyzerMQTTConnector(std::move(params), std::move(log)),
      qivParameters(analyzerParameters) {}

std::shared_ptr<TQIVMQTTConnector> NewQIVMQTTConnector(WConfigLoader::TParameters params,
                                                       WLogger::TLogger log) {
    return std::make_shared<TQIVMQTTConnector>(std::move(params), std::move(log));
}

}  // namespace WQIVModules
