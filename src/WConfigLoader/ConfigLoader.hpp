#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "HError/Error.hpp"

namespace WConfigLoader {

// One client, table Clients.<id>.
struct TParameters {
    bool Enable = false;
    std::string ModuleType;
    std::string DriverType;
    std::string ClientID;  // the table's key, never the file's value
    std::string BrokerIP;
    std::string BrokerPORT;
    std::string Username;
    std::string Password;
    std::string Topic;
    std::string ModuleName;
    std::string ModuleID;
    std::string FileExtension;
};

// Recorder settings, table [CollectionEngine].
struct TCollectionEngine {
    std::string OutputDir;
    int64_t SplitSizeMB = 0;
    int64_t SamplingTimeSeconds = 0;
};

// Table [ServerSettings].
struct TServerSettings {
    std::string IPAddress;
    std::string Port;
    std::string StaticFolderPath;
    std::string PublicPath;  // file key publicPath
};

// One trusted directory, table TrustedDirectories.<id>.
struct TTrustedDirectories {
    std::string DirPath;
    std::string DisplayName;
};

// Table [Logging].
struct TLogging {
    std::string Output;
    int64_t SplitSizeInMB = 0;
    int64_t MaxBackupFiles = 0;
    int64_t MaxAgeInDay = 0;
    int64_t VerboseLevel = 0;
};

// Filled once at start by UpdateConfig, then shared and only read.
class TConfigLoader {
public:
    std::string configDirPath;
    std::string configName;
    std::string configFormat;
    std::map<std::string, TParameters> Clients;
    TCollectionEngine CollectionEngine;
    TServerSettings ServerSettings;
    std::map<std::string, TTrustedDirectories> TrustedDirs;
    TLogging Logging;

    HError::TStatus UpdateConfig();
    HError::TStatus checkingParams();
};

TConfigLoader NewConfigLoader(std::string directory, std::string name, std::string format);

}  // namespace WConfigLoader
