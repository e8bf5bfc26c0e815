#pragma once

#include <memory>

#include "WCollectionModules/WAnalyzerModules/AnalyzerModules.hpp"

namespace WVRAXModules {

// The VRAX analyzer family; its behaviour is the shared analyzer module's, word for word.
class TVRAXMQTTConnector : public WAnalyzerModules::TAnalyzerMQTTConnector {
  public:
    TVRAXMQTTConnector(WConfigLoader::TParameters params, WLogger::TLogger log);

    // The client's configuration under the family's own name.
    WConfigLoader::TParameters& vraxParameters;
};

std::shared_ptr<TVRAXMQTTConnector> NewVRAXMQTTConnector(WConfigLoader::TParameters params,
                                                         WLogger::TLogger log);

}  // namespace WVRAXModules
