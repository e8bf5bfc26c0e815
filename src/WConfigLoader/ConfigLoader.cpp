#include "WConfigLoader/ConfigLoader.hpp"

namespace WConfigLoader {

TConfigLoader NewConfigLoader(std::string directory, std::string name, std::string format) {
    TConfigLoader c;
    c.configDirPath = std::move(directory);
    c.configName = std::move(name);
    c.configFormat = std::move(format);
    return c;
}

HError::TStatus TConfigLoader::UpdateConfig() { return HError::TError("configuration reader not built yet"); }

HError::TStatus TConfigLoader::checkingParams() { return {}; }

}  // namespace WConfigLoader
