/*
 * Serves the home and status pages by parsing a header, a page and a footer template from the
 * static folder on every request and executing one named template straight into the response.
 * render builds a fresh template set for each call and registers a "basePath" function that
 * prefixes publicPath. It then parses the three files and executes the template. A failure in
 * either step is logged and answered with a 500 through HServerTools. StatusPage reads the
 * received and written counts from the process-wide store at request time.
 */
#include "WServerWebPages/ServerWebPages.hpp"

#include <array>
#include <span>
#include <utility>

#include "HPath/Path.hpp"
#include "HServerTools/ServerTools.hpp"
#include "store/store.hpp"

namespace WServerWebPages {

namespace {

// The folder and the file are joined with one slash and then cleaned, so a folder "static/" and
// "Templates/Header.html" give "static//Templates/Header.html", which becomes
// "static/Templates/Header.html".
std::string templateFile(const std::string& folder, std::string_view file) {
    // An empty folder leaves the files relative to the working directory.
    if (folder.empty()) return HPath::Clean(file);
    return HPath::Clean(folder + "/" + std::string(file));
}

}  // namespace

// The fields are moved in without any checks; an empty publicPath makes basePath return its
// argument unchanged.
TServerWebPages NewServerWebPages(WLogger::TLogger logger, std::string StaticFolderPath,
                                  std::string publicPath) {
    TServerWebPages pages;
    pages.logger = std::move(logger);
    pages.StaticFolderPath = std::move(StaticFolderPath);
    pages.publicPath = std::move(publicPath);
    return pages;
}

// The two parts are joined as they are, with no slash added: "/app" and "/css/x.css" give
// "/app/css/x.css".
std::string TServerWebPages::addBasePath(std::string_view path) const {
    return publicPath + std::string(path);
}

void TServerWebPages::render(HServerTools::IResponseWriter& w, std::string_view pageFile,
                             std::string_view templateName, const HTemplate::TValue& data) const {
    HTemplate::TTemplateSet set;
    // The function captures this, which is sound because the set lives only inside this call. It
    // answers an error unless it gets exactly one argument and that argument is text.
    set.Func("basePath",
             [this](std::span<const HTemplate::TValue> args) -> HError::TResult<HTemplate::TValue> {
                 if (args.size() != 1)
                     return HError::TError("wrong number of args for basePath: want 1 got " +
                                           std::to_string(args.size()));
                 const std::string* text = args[0].Text();
                 if (!text) return HError::TError("wrong type for value; expected string");
                 return HTemplate::TValue(addBasePath(*text));
             });
    // The header is parsed first, then the page, then the footer; templateName must be defined in
    // one of them.
    const std::array<std::string, 3> files = {
        templateFile(StaticFolderPath, "Templates/Header.html"),
        templateFile(StaticFolderPath, pageFile),
        templateFile(StaticFolderPath, "Templates/Footer.html")};
    // A parse failure happens before anything is written, so the 500 is the whole response.
    if (auto parsed = set.ParseFiles(files); !parsed) {
        logger.Error(parsed.error().Error());
        HServerTools::WriteError(w, 500, parsed.error().Error());
        return;
    }
    // Output is streamed to w piece by piece, and each Write result is passed back to Execute.
    auto executed =
        set.Execute(templateName, data, [&w](std::string_view out) { return w.Write(out); });
    if (!executed) {
        logger.Error(executed.error().Error());
        // Once part of the page is out the status stays; the text follows what was sent.
        HServerTools::WriteError(w, 500, executed.error().Error());
    }
}

void TServerWebPages::HomePage(HServerTools::IRequest&, HServerTools::IResponseWriter& w) const {
    render(w, "WebPages/HomePage.html", "HomePage", HTemplate::TValue());
}

void TServerWebPages::StatusPage(HServerTools::IRequest&, HServerTools::IResponseWriter& w) const {
    // The two counts are separate relaxed loads, so they can come from slightly different moments.
    HTemplate::TValue data(HTemplate::TRecord{
        {"DataReceived", HTemplate::TValue(store::Store.DataReceived())},
        {"DataWritten", HTemplate::TValue(store::Store.DataWritten())},
    });
    render(w, "WebPages/status.html", "Status", data);
}

}  // namespace WServerWebPages
