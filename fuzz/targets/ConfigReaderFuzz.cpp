// The configuration reader on arbitrary TOML text: it fails with a message or yields a record
// that keeps every promise of a validated configuration.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "HPath/Path.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;

// A temporary directory, removed when the process ends.
struct TTempDir {
    std::string Path;

    // /dev/shm is tried first; mkdtemp returns null when that folder is absent, and then /tmp is
    // used.
    TTempDir() {
        // Memory-backed where there is such a folder: the file is rewritten for every input.
        char shm[] = "/dev/shm/quorvane-fuzz-config-XXXXXX";
        char tmp[] = "/tmp/quorvane-fuzz-config-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (made == nullptr) made = ::mkdtemp(tmp);
        Require(made != nullptr, "create the configuration directory");
        Path = made;
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
};

// Runs once, on the first call, and sets the overrides before the folder is made. writeConfig
// calls this before any load, so every load sees them. The static's destructor removes the folder
// at exit.
const std::string& configDir() {
    static const TTempDir dir = [] {
        // Overrides reach only keys that the file has; a few of each kind, some unusable.
        const std::pair<const char*, const char*> env[] = {
            {"LOGGING.VERBOSELEVEL", "0x3"},
            {"LOGGING.MAXAGEINDAY", "0b111111111111"},
            {"COLLECTIONENGINE.SPLITSIZEMB", "-010"},
            {"COLLECTIONENGINE.OUTPUTDIR", "/srv/./data//x/.."},
            {"CLIENTS.LINE1.ENABLE", "T"},
            {"CLIENTS.LINE1.BROKERPORT", "1883"},
            {"CLIENTS.LINE1.MODULETYPE", "GENERIC"},
            {"SERVERSETTINGS.PORT", "8080"},
            {"TRUSTEDDIRECTORIES.LOGS.DIRPATH", "/var/log"},
            {"CLIENTS.LINE2.ENABLE", "maybe"},
        };
        // The 1 replaces any value already in the environment.
        for (const auto& [name, value] : env) ::setenv(name, value, 1);
        return TTempDir();
    }();
    return dir.Path;
}

// Only ASCII capitals count, so an empty string or one with other bytes passes.
bool lowerCase(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void writeConfig(std::string_view text) {
    const std::string path = configDir() + "/config.toml";
    // O_TRUNC drops the previous input, so each load reads only this one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "open the configuration file");
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop resumes from done; a return of 0 or
        // -1 fails the run.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        Require(n > 0, "write the configuration file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Writes the input as the configuration file and loads it. The load must either refuse with a
// message or keep every range and naming rule below.
int oneInput(const uint8_t* data, size_t size) {
    writeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    // The base name and extension match the file written above.
    WConfigLoader::TConfigLoader config =
        WConfigLoader::NewConfigLoader(configDir(), "config", "toml");
    const HError::TStatus status = config.UpdateConfig();
    if (!status) {
        // A refused text must come with a reason; refusal itself is an accepted outcome.
        Require(!status.error().Error().empty(), "a refused configuration says why");
        return 0;
    }

    const auto& engine = config.CollectionEngine;
    const auto& logging = config.Logging;
    // Comparing a path with its cleaned form demands that loading has already cleaned it.
    Require(engine.OutputDir == HPath::Clean(engine.OutputDir), "the output folder is clean");
    Require(logging.Output == HPath::Clean(logging.Output), "the log file name is clean");
    Require(engine.SplitSizeMB >= 0 && engine.SplitSizeMB <= 1000, "data split size in range");
    Require(engine.SamplingTimeSeconds >= 0, "sampling time not negative");
    Require(logging.SplitSizeInMB >= 0 && logging.SplitSizeInMB <= 1000, "log split in range");
    Require(logging.MaxBackupFiles >= 0 && logging.MaxBackupFiles <= 1000, "backups in range");
    Require(logging.MaxAgeInDay >= 0 && logging.MaxAgeInDay <= 365, "log age in range");
    // Bounds are inclusive; -1 is the lowest verbose level accepted.
    Require(logging.VerboseLevel >= -1 && logging.VerboseLevel <= 5, "verbose level in range");

    // Each client key must be lower case and equal the ClientID stored in that client.
    for (const auto& [id, client] : config.Clients) {
        Require(lowerCase(id), "client identifiers are lower case");
        Require(client.ClientID == id, "a client's ClientID is its key");
        Require(client.ModuleType == "VRAX" || client.ModuleType == "QIV" ||
                    client.ModuleType == "GENERIC",
                "a known module type");
        Require(client.DriverType == "MQTT", "the MQTT driver");
        Require(!client.BrokerIP.empty() && !client.BrokerPORT.empty(), "a broker address");
        // Only GENERIC clients must name a module and a file extension.
        if (client.ModuleType == "GENERIC") {
            Require(!client.ModuleName.empty() && !client.FileExtension.empty(),
                    "a generic client names its module and extension");
        }
    }
    // The same kind of rule for trusted directories: a lower-case key, and a path and display name
    // that are not empty.
    for (const auto& [id, dir] : config.TrustedDirs) {
        Require(lowerCase(id), "trusted-directory identifiers are lower case");
        Require(!dir.DirPath.empty() && !dir.DisplayName.empty(),
                "a trusted directory has a path and a name");
    }
    return 0;
}

// The static initialiser registers the target before main runs; the flag itself is never read.
[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("config_reader", &oneInput);

}  // namespace
