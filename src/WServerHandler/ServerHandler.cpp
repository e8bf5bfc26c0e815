/*
 * Assembles the web interface and runs its HTTP server. build creates the collection output folder
 * and makes the page and API objects. It then registers on mainRouter the access-log layer, static
 * files, pages under "/", the API under "/api/v1" and metrics, and hands the router to a new
 * THttpServer. StartServer and Start both call build, bind the configured address and serve, the
 * first on the calling thread for good, the second on serveThread_. Stop, also run by the
 * destructor, stops the server before joining that thread.
 */
#include "WServerHandler/ServerHandler.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "HMetrics/Metrics.hpp"
#include "HServerTools/ServerTools.hpp"
#include "WServerHandler/AccessLog.hpp"
#include "WServerHandler/HttpServer.hpp"
#include "WServerHandler/StaticFiles.hpp"

namespace WServerHandler {

namespace {

std::string sysError(int err) {
    std::string s = std::strerror(err);
    // Lower-cases the first letter of the system message, e.g. "No such file or directory" becomes
    // "no such file or directory".
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Creates dir and its missing parents with mode perm; the error names the element that failed.
HError::TStatus mkdirAll(const std::string& dir, mode_t perm) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return HError::TError("mkdir " + dir + ": " + sysError(ENOTDIR));
    }
    // Trailing slashes are ignored when looking for the parent: "/a/b/" gives parent "/a". A slash
    // at index 0 means the parent is the root, which is not created.
    size_t end = dir.size();
    while (end > 1 && dir[end - 1] == '/') --end;
    size_t slash = dir.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = mkdirAll(dir.substr(0, slash), perm); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), perm) != 0) {
        int err = errno;
        // If mkdir failed but a directory is there now, e.g. one created by another process in
        // between, that counts as success.
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return HError::TError("mkdir " + dir + ": " + sysError(err));
    }
    return {};
}

// Wraps a member function of a shared object as a handler. The lambda holds a copy of the
// shared_ptr, so the object lives as long as any route using it.
template <auto Method, class T>
THandlerFunc bind(const std::shared_ptr<T>& object) {
    return [object](HServerTools::IRequest& r, HServerTools::IResponseWriter& w) {
        ((*object).*Method)(r, w);
    };
}

void serveMetrics(HServerTools::IRequest&, HServerTools::IResponseWriter& w) {
    std::string text = HMetrics::DefaultRegistry().Render();
    // The content type of the Prometheus text exposition format.
    w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(text);
}

}  // namespace

// parameters is kept by reference, so the configuration must outlive this object.
TServerHandler::TServerHandler(const WConfigLoader::TConfigLoader& parameters,
                               WLogger::TLogger logger)
    : parameters(parameters), logger(std::move(logger)), mainRouter(std::make_shared<TRouter>()) {}

TServerHandler::TServerHandler(TServerHandler&&) noexcept = default;

// Stopping in the destructor body joins the serve thread before server_ is destroyed, since
// members are destroyed only after the body has run.
TServerHandler::~TServerHandler() {
    Stop();
}

TServerHandler NewServerHandler(const WConfigLoader::TConfigLoader& parameters,
                                WLogger::TLogger logger) {
    return TServerHandler(parameters, std::move(logger));
}

TRouter TServerHandler::webPages() {
    TRouter r;
    // bind copies webPage as it stands, so this has to run after build has set it.
    r.Get("/", bind<&WServerWebPages::TServerWebPages::HomePage>(webPage));
    r.Get("/status", bind<&WServerWebPages::TServerWebPages::StatusPage>(webPage));
    return r;
}

TRouter TServerHandler::apiEndpoints() {
    using WServerAPI::TServerAPI;
    TRouter r;
    r.Get("/Home", bind<&TServerAPI::HomeDirectory>(API));
    r.Get("/Download", bind<&TServerAPI::Download>(API));
    r.Post("/Explorer", bind<&TServerAPI::Explorer>(API));
    r.Post("/Downloads", bind<&TServerAPI::Downloads>(API));
    // The nested Route calls yield "/compressionjobs/start" and, for the status, both
    // "/compressionjobs/job/{jobID}" and the same with a trailing slash. Under "/api/v1" all of
    // these get that prefix too.
    r.Route("/compressionjobs", [this](TRouter& jobs) {
        jobs.Post("/start", bind<&TServerAPI::StartCompressionTask>(API));
        jobs.Route("/job/{jobID}", [this](TRouter& job) {
            job.Get("/", bind<&TServerAPI::CompressionTaskStatus>(API));
        });
    });
    return r;
}

void TServerHandler::waitUntilClose() {
    // Sleeps forever in 100 ms steps, which is what keeps StartServer from ever returning.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string TServerHandler::listenAddress() const {
    return parameters.ServerSettings.IPAddress + ":" + parameters.ServerSettings.Port;
}

void TServerHandler::build() {
    const auto& settings = parameters.ServerSettings;
    // A failure to create the folder is only logged, and the server is still built.
    if (auto made = mkdirAll(parameters.CollectionEngine.OutputDir, 0777); !made)
        logger.Error("Can't create source directories to WEB Interface : " + made.error().Error());

    webPage = std::make_shared<WServerWebPages::TServerWebPages>(
        WServerWebPages::NewServerWebPages(logger, settings.StaticFolderPath, settings.PublicPath));
    API = WServerAPI::NewServerAPI(parameters.TrustedDirs, logger, settings.StaticFolderPath,
                                   settings.PublicPath);

    // Added through Use before any route, so the log also covers the router's 404 and 405 answers.
    if (auto accessLog = logger.GetMiddlewareLogInstance(true, true))
        mainRouter->Use(AccessLogLayer(*accessLog));
    mainRouter->Handle("/static/*", NewStaticFileHandler(settings.StaticFolderPath));
    mainRouter->Mount("/", webPages());
    mainRouter->Mount("/api/v1", apiEndpoints());
    mainRouter->Handle("/metrics", serveMetrics);

    // Logged before Listen, so it appears even if binding then fails.
    logger.Info("Server started and listening on : " + settings.IPAddress + ":" + settings.Port +
                " StaticFolderPath =  " + settings.StaticFolderPath + " !");
    // The server's handler holds its own shared_ptr, keeping the router alive as long as the
    // server.
    std::shared_ptr<TRouter> router = mainRouter;
    server_ = std::make_unique<THttpServer>(
        [router](HServerTools::IRequest& r, HServerTools::IResponseWriter& w) {
            router->ServeHTTP(r, w);
        });
}

void TServerHandler::StartServer() {
    build();
    auto port = server_->Listen(listenAddress());
    if (!port) {
        logger.Error(port.error().Error());
        // waitUntilClose never returns, so Serve is reached only after a successful Listen.
        waitUntilClose();
    }
    auto served = server_->Serve();
    logger.Error(served.error().Error());
    waitUntilClose();
}

HError::TResult<uint16_t> TServerHandler::Start() {
    build();
    auto port = server_->Listen(listenAddress());
    if (!port) {
        logger.Error(port.error().Error());
        return port.error();
    }
    // The thread gets the raw server pointer and its own copy of the logger. Stop joins it before
    // server_ can be destroyed.
    serveThread_ = std::thread([server = server_.get(), logger = logger] {
        auto served = server->Serve();
        // Only an error whose text differs from "http: Server closed" is logged.
        if (served.error().Error() != "http: Server closed") logger.Error(served.error().Error());
    });
    return port;
}

// Does nothing when build never ran and no thread was started, so the destructor of a handler that
// was never started can call it.
void TServerHandler::Stop() {
    if (server_) server_->Stop();
    if (serveThread_.joinable()) serveThread_.join();
}

}  // namespace WServerHandler
