#pragma once

#include <string>
#include <string_view>

#include "HServerTools/Http.hpp"
#include "HTemplate/Template.hpp"
#include "WLogger/Logger.hpp"

namespace WServerWebPages {

// The home and status pages, rendered at every request from the template files of the static
// folder. Read-only once built.
class TServerWebPages {
  public:
    WLogger::TLogger logger;
    std::string StaticFolderPath;
    std::string publicPath;

    void HomePage(HServerTools::IRequest& r, HServerTools::IResponseWriter& w) const;
    void StatusPage(HServerTools::IRequest& r, HServerTools::IResponseWriter& w) const;

    // The "basePath" template function: publicPath immediately followed by path.
    std::string addBasePath(std::string_view path) const;

  private:
    void render(HServerTools::IResponseWriter& w, std::string_view pageFile,
                std::string_view templateName, const HTemplate::TValue& data) const;
};

TServerWebPages NewServerWebPages(WLogger::TLogger logger, std::string StaticFolderPath,
                                  std::string publicPath);

}  // namespace WServerWebPages
