#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HError/Error.hpp"
#include "HServerTools/Http.hpp"
#include "HTemplate/Template.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace WServerAPI {

// The file explorer and download API over the trusted directories; read-only once built and
// shared by every request.
class TServerAPI {
  public:
    TServerAPI(std::map<std::string, WConfigLoader::TTrustedDirectories> trustedDirs,
               WLogger::TLogger logger, std::string staticFolderPath);

    void HomeDirectory(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);
    void Explorer(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);
    void Download(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);
    void Downloads(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);
    void StartCompressionTask(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);
    void CompressionTaskStatus(HServerTools::IRequest& r, HServerTools::IResponseWriter& w);

  private:
    void render(const HTemplate::TValue& ctx, HServerTools::IResponseWriter& w) const;
    void fail(HServerTools::IResponseWriter& w, int status, std::string_view msg) const;

    std::map<std::string, WConfigLoader::TTrustedDirectories> trustedDirs;
    WLogger::TLogger logger;
    std::string StaticFolderPath;
};

// Also sets the request helpers' public path.
std::shared_ptr<TServerAPI> NewServerAPI(
    std::map<std::string, WConfigLoader::TTrustedDirectories> trustedDirs, WLogger::TLogger logger,
    std::string staticFolderPath, std::string publicPath);

// Breadcrumb of a virtual path: records {Name, BodyResponse, IsLast}.
HError::TResult<HTemplate::TList> parseTree(std::string_view path, std::string_view DirID);

// Elements of a path after cleaning, without the root.
std::vector<std::string> splitTree(std::string_view path);

}  // namespace WServerAPI
