#pragma once

#include <memory>

#include "WCollectionModules/WAnalyzerModules/AnalyzerModules.hpp"

namespace WQIVModules {

// The QIV analyzer family; its behaviour is the shared analyzer module's, word for word.
class TQIVMQTTConnector : public WAnalyzerModules::TAnalyzerMQTTConnector {
  public:
    TQIVMQTTConnector(WConfigLoader::TParameters params, WLogger::TLogger log);

    // The client's configuration under the family's own name.
    WConfigLoader::TParameters& qivParameters;
};

std::shared_ptr<TQIVMQTTConnector> NewQIVMQTTConnector(WConfigLoader::TParameters params,
                                                       WLogger::TLogger log);

}  // namespace WQIVModules
