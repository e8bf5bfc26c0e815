#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "HCollectionBus/CollectionBus.hpp"
#include "HError/Error.hpp"
#include "HMetrics/Metrics.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

namespace WCollectionStorage {

// A frame's time stamp: seconds since the Unix epoch and the nanoseconds within that second.
struct TTimeStamp {
    int64_t Seconds = 0;
    int32_t Nanoseconds = 0;
};

// The outcome of parsing a stamp; Fault describes what is wrong and is set only on failure.
struct TTimeStampParse {
    bool Ok = false;
    TTimeStamp Stamp;
    std::string_view Fault;
};

// Reads "YYYY-MM-DDTHH:MM:SS.mmmZ" as UTC; the hour may have one digit and a comma may stand
// for the point. The date must exist. Allocates nothing.
TTimeStampParse ParseTimeStamp(std::string_view text) noexcept;

// Appends each frame of a client's bus as one line to its day's data file.
class TStorage {
  public:
    using TClock = std::chrono::system_clock::time_point (*)();

    TStorage(std::string id, std::shared_ptr<HCollectionBus::TCollectBUS> bus,
             WConfigLoader::TConfigLoader global, WLogger::TLogger log, std::string fileFormatType);
    TStorage(const TStorage&) = delete;
    TStorage& operator=(const TStorage&) = delete;
    // Closes the bus so a running task can drain it and end, then joins the task.
    ~TStorage();

    // Starts the storage task and returns at once; called once.
    void StartStorageFiles();
    // Joins the storage task; it ends only once its bus is closed and drained.
    void Wait();

    // The clock read for each frame's calendar date; tests replace it before the start.
    void SetClock(TClock clock) noexcept { clock_ = clock; }

  private:
    void storeData();
    void handleFrame();
    bool createDirectory(bool& existed);
    void logCloseFailure(int fd);

    std::string clientID;
    std::shared_ptr<HCollectionBus::TCollectBUS> inputBUS;
    WConfigLoader::TConfigLoader globalParameters;
    HCollectionBus::TCollectProtocol formatCollection;
    WLogger::TLogger logger;
    std::string formatTypeFile;
    HMetrics::TCounterVec* promDataWriteToDiskTotal = nullptr;

    // State of the storage task, touched by nothing else.
    bool hasLastTimeStamp_ = false;  // false stands for the earliest representable time
    TTimeStamp LastTimeStamp;
    std::string LastDirFolder;
    int64_t FilePartition = 0;
    // Working values of one frame, kept to reuse their storage.
    std::string DirFolder;
    std::string FileName;
    std::string errText_;
    // The metric series of the last file written, so the usual frame does no lookup.
    std::string seriesFileName_;
    HMetrics::TCounter* series_ = nullptr;

    TClock clock_;
    std::thread task_;
};

std::shared_ptr<TStorage> NewStorage(std::string id,
                                     std::shared_ptr<HCollectionBus::TCollectBUS> bus,
                                     WConfigLoader::TConfigLoader global, WLogger::TLogger log,
                                     std::string fileFormatType);

}  // namespace WCollectionStorage
