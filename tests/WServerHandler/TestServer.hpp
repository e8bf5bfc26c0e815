#pragma once

// What the web-interface tests share: a scratch directory, a configuration aimed at it, a logger
// whose JSON file the test reads back, and a server started on a free loopback port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerHandler/ServerHandler.hpp"
#include "support/HttpClient.hpp"

namespace TestSupport {

class TTempDir {
  public:
    TTempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "quorvane-web-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// Every JSON record of the log file; lines that do not parse are skipped.
inline std::vector<nlohmann::ordered_json> ReadLog(const std::filesystem::path& p) {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

inline std::vector<nlohmann::ordered_json> RecordsWithMsg(const std::filesystem::path& p,
                                                          std::string_view msg) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& j : ReadLog(p))
        if (j.value("msg", "") == msg) out.push_back(std::move(j));
    return out;
}

// Polls cond until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A TServerHandler on 127.0.0.1 and a port of the system's choice, with its static folder,
// output directory and log file in a scratch directory.
class TWebFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        config.ServerSettings.IPAddress = "127.0.0.1";
        config.ServerSettings.Port = "0";
        config.ServerSettings.StaticFolderPath = (tmp.Path() / "static").string();
        config.CollectionEngine.OutputDir = (tmp.Path() / "out").string();
        std::filesystem::create_directories(tmp.Path() / "static");
        logPath = tmp.Path() / "quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath.string(), 10, 1, 1, devNull);
        logger.InitLogger(-1);
    }
    void TearDown() override {
        server.reset();
        if (devNull >= 0) ::close(devNull);
    }

    // Starts the server with the configuration as it stands.
    void StartServer() {
        server.emplace(WServerHandler::NewServerHandler(config, logger));
        auto p = server->Start();
        ASSERT_TRUE(p.ok()) << p.error().Error();
        port = p.value();
    }

    THttpResponse Get(std::string_view target, const THeaders& headers = {}) {
        THttpClient c("127.0.0.1", port);
        return c.Get(target, headers);
    }

    // The "Served" records of the access log once there are at least n of them.
    std::vector<nlohmann::ordered_json> ServedRecords(size_t n) {
        std::vector<nlohmann::ordered_json> recs;
        WaitFor([&] {
            recs = RecordsWithMsg(logPath, "Served");
            return recs.size() >= n;
        });
        return recs;
    }

    TTempDir tmp;
    WConfigLoader::TConfigLoader config;
    std::filesystem::path logPath;
    int devNull = -1;
    WLogger::TLogger logger;
    std::optional<WServerHandler::TServerHandler> server;
    uint16_t port = 0;
};

}  // namespace TestSupport
