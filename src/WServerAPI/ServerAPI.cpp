#include "WServerAPI/ServerAPI.hpp"

#include "HServerTools/ServerTools.hpp"

namespace WServerAPI {

TServerAPI::TServerAPI(std::map<std::string, WConfigLoader::TTrustedDirectories> dirs,
                       WLogger::TLogger log, std::string staticFolderPath)
    : trustedDirs(std::move(dirs)),
      logger(std::move(log)),
      StaticFolderPath(std::move(staticFolderPath)) {}

void TServerAPI::HomeDirectory(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::Explorer(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::Download(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::Downloads(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::StartCompressionTask(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::CompressionTaskStatus(HServerTools::IRequest&, HServerTools::IResponseWriter&) {}
void TServerAPI::render(const HTemplate::TValue&, HServerTools::IResponseWriter&) const {}
void TServerAPI::fail(HServerTools::IResponseWriter&, int, std::string_view) const {}

std::shared_ptr<TServerAPI> NewServerAPI(
    std::map<std::string, WConfigLoader::TTrustedDirectories> trustedDirs, WLogger::TLogger logger,
    std::string staticFolderPath, std::string publicPath) {
    HServerTools::SetPublicPath(std::move(publicPath));
    return std::make_shared<TServerAPI>(std::move(trustedDirs), std::move(logger),
                                        std::move(staticFolderPath));
}

HError::TResult<HTemplate::TList> parseTree(std::string_view, std::string_view) {
    return HTemplate::TList{};
}
std::vector<std::string> splitTree(std::string_view) {
    return {};
}

}  // namespace WServerAPI
