/*
 * Turns the frames of a client's bus into lines of daily data files. StartStorageFiles starts one
 * task that takes frames from the bus until the bus is closed and drained. For each frame,
 * handleFrame parses the stamp and drops the frame if it comes sooner than the sampling time after
 * the last kept frame. It then builds the day's directory from the local date given by clock_,
 * appends the buffer and a newline to the current part file, and moves to the next part once the
 * file reaches SplitSizeMB.
 */
#include "WCollectionStorage/CollectionStorage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "store/store.hpp"

namespace WCollectionStorage {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Sizes are compared in whole mebibytes, so a file of 10,485,759 bytes still counts as 9 MB.
constexpr int64_t kBytesPerMB = 1'048'576;

// Reads exactly n digits at text[pos]; false if any is missing.
bool readDigits(std::string_view text, std::size_t& pos, int n, int& out) noexcept {
    // On any failure pos is left where it was, so the caller can retry the same place with a
    // different width.
    if (pos + static_cast<std::size_t>(n) > text.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    out = v;
    return true;
}

bool readChar(std::string_view text, std::size_t& pos, char c) noexcept {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

bool isLeapYear(int y) noexcept {
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12; the parser checks the month before it asks.
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) noexcept {
    // Years are counted from March, so the leap day falls at the end of a year. For y=1970, m=1,
    // d=1: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 + 135080 −
    // 719468 = 0.
    y -= m <= 2;
    // This is floor division for negative years, so each 400-year era starts on a multiple of 400.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string systemError(std::string_view op, std::string_view path, int err) {
    return fmt::format("{} {}: {}", op, path, std::system_category().message(err));
}

std::chrono::system_clock::time_point systemNow() {
    return std::chrono::system_clock::now();
}

// Creates every missing directory of path, top down; a directory already there is fine.
bool mkdirAll(const std::string& path, std::string& errText) {
    std::string prefix;
    prefix.reserve(path.size());
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const bool end = i == path.size();
        // A mkdir runs only at a '/' that ends a component, and once more for the full path at the
        // end. For "a/b//c" the prefixes tried are "a", "a/b" and "a/b//c"; a leading '/' is
        // skipped.
        if (!end && (path[i] != '/' || i == 0 || path[i - 1] == '/')) continue;
        prefix.assign(path, 0, i);
        if (::mkdir(prefix.c_str(), 0777) == 0) continue;
        int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            // An existing entry is accepted only if it is a directory; a file of that name is
            // reported as ENOTDIR.
            if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            err = ENOTDIR;
        }
        errText = systemError("mkdir", prefix, err);
        return false;
    }
    return true;
}

}  // namespace

// Fields are checked in text order and the first fault wins. The day is checked last, after the
// whole syntax, because its range depends on the year and the month.
TTimeStampParse ParseTimeStamp(std::string_view text) noexcept {
    TTimeStampParse r;
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    auto fail = [&](std::string_view fault) {
        r.Fault = fault;
        return r;
    };

    if (!readDigits(text, pos, 4, year)) return fail("expected a four-digit year");
    if (!readChar(text, pos, '-')) return fail("expected '-' after the year");
    if (!readDigits(text, pos, 2, month)) return fail("expected a two-digit month");
    if (month < 1 || month > 12) return fail("month out of range");
    if (!readChar(text, pos, '-')) return fail("expected '-' after the month");
    if (!readDigits(text, pos, 2, day)) return fail("expected a two-digit day");
    if (!readChar(text, pos, 'T')) return fail("expected 'T' after the date");
    // One or two digits of hour.
    if (!readDigits(text, pos, 2, hour) && !readDigits(text, pos, 1, hour)) {
        return fail("expected the hour");
    }
    if (hour > 23) return fail("hour out of range");
    if (!readChar(text, pos, ':')) return fail("expected ':' after the hour");
    if (!readDigits(text, pos, 2, minute)) return fail("expected two-digit minutes");
    if (minute > 59) return fail("minute out of range");
    if (!readChar(text, pos, ':')) return fail("expected ':' after the minutes");
    if (!readDigits(text, pos, 2, second)) return fail("expected two-digit seconds");
    if (second > 59) return fail("second out of range");
    if (!readChar(text, pos, '.') && !readChar(text, pos, ',')) {
        return fail("expected '.' or ',' before the milliseconds");
    }
    if (!readDigits(text, pos, 3, millis)) return fail("expected three digits of milliseconds");
    // Exactly three fraction digits are allowed: ".1234Z" fails here, because '4' sits where 'Z'
    // is expected.
    if (!readChar(text, pos, 'Z')) return fail("expected 'Z' after the milliseconds");
    if (pos != text.size()) return fail("extra text after 'Z'");
    if (day < 1 || day > daysInMonth(year, month)) return fail("day out of range");

    r.Ok = true;
    // For day index 1 after the epoch with time 00:00:01.500, Seconds is 86401 and Nanoseconds is
    // 500,000,000.
    r.Stamp.Seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    r.Stamp.Nanoseconds = millis * 1'000'000;
    return r;
}

TStorage::TStorage(std::string id, std::shared_ptr<HCollectionBus::TCollectBUS> bus,
                   WConfigLoader::TConfigLoader global, WLogger::TLogger log,
                   std::string fileFormatType)
    : clientID(std::move(id)),
      inputBUS(std::move(bus)),
      globalParameters(std::move(global)),
      logger(std::move(log)),
      formatTypeFile(std::move(fileFormatType)),
      clock_(&systemNow) {}

TStorage::~TStorage() {
    if (task_.joinable()) {
        // Closing the bus first lets Receive return empty once the bus is drained, so the join
        // below ends.
        inputBUS->Close();
        task_.join();
    }
}

void TStorage::StartStorageFiles() {
    // A second call while the task runs does nothing.
    if (task_.joinable()) return;
    // The counter family is looked up once per start; handleFrame takes the per-file series from
    // it.
    promDataWriteToDiskTotal = &HMetrics::DefaultRegistry().CounterVec(
        "quorvane_data_written_total", "The number of data written to disk",
        {"clientID", "filename"});
    logger.Info("The storage routine for client " + clientID + " has been started.");
    task_ = std::thread([this] { storeData(); });
}

void TStorage::Wait() {
    if (task_.joinable()) task_.join();
}

void TStorage::storeData() {
    while (auto frame = inputBUS->Receive()) {
        // Each frame is moved into the member so handleFrame can reuse its storage. An exception
        // drops only that frame, and the loop goes on.
        formatCollection = std::move(*frame);
        try {
            handleFrame();
        } catch (const std::exception& e) {
            logger.Error("The storage routine for client " + clientID +
                         " dropped a frame : " + e.what());
        }
    }
    logger.Info("The storage routine for client " + clientID + " has been stopped.");
}

bool TStorage::createDirectory(bool& existed) {
    existed = false;
    // Tries the day directory alone first. mkdirAll, which walks every component, runs only when a
    // parent is missing (ENOENT).
    if (::mkdir(DirFolder.c_str(), 0777) == 0) return true;
    const int err = errno;
    if (err == EEXIST) {
        // Usually the day's directory; an ordinary file in its place shows when the data file
        // is opened (ENOTDIR), which spares a stat on every frame.
        existed = true;
        return true;
    }
    if (err == ENOENT) return mkdirAll(DirFolder, errText_);
    errText_ = systemError("mkdir", DirFolder, err);
    return false;
}

void TStorage::logCloseFailure(int fd) {
    if (::close(fd) != 0) {
        logger.Error("Cannot close the file " + FileName +
                     " with error : " + systemError("close", FileName, errno));
    }
}

void TStorage::handleFrame() {
    const WConfigLoader::TCollectionEngine& settings = globalParameters.CollectionEngine;

    const TTimeStampParse parsed = ParseTimeStamp(formatCollection.Data.TimeStamp);
    // If the stamp cannot be parsed, the frame is not written at all and LastTimeStamp stays
    // unchanged.
    if (!parsed.Ok) {
        logger.Error(fmt::format(
            "Cannot parse TimeStamp in frame, sampling time not applied for this one. Error : "
            "parsing time {:?}: {}",
            formatCollection.Data.TimeStamp, parsed.Fault));
        return;
    }

    // Wide arithmetic: any two stamps of the layout and any configured span compare exactly.
    if (hasLastTimeStamp_) {
        const __int128 span =
            static_cast<__int128>(parsed.Stamp.Seconds - LastTimeStamp.Seconds) * kNanosPerSecond +
            (parsed.Stamp.Nanoseconds - LastTimeStamp.Nanoseconds);
        // Example: the last kept stamp is 10.500 s, this one is 11.200 s and SamplingTimeSeconds
        // is 1. The span is 700,000,000 ns, below 1,000,000,000, so the frame is skipped. A stamp
        // older than the last kept one gives a negative span and is skipped even when the sampling
        // time is 0.
        if (span < static_cast<__int128>(settings.SamplingTimeSeconds) * kNanosPerSecond) {
            if (logger.Enabled(WLogger::ELevel::Debug)) {
                logger.Debug(fmt::format(
                    "Data skipped beacause the sampling time ({} s) has not been reached yet !",
                    settings.SamplingTimeSeconds));
            }
            return;
        }
    }
    // Only kept frames move the reference point, so skipped frames never push the next accepted
    // frame further out.
    LastTimeStamp = parsed.Stamp;
    hasLastTimeStamp_ = true;

    // The directory's date comes from the clock's local date at storing time, not from the frame's
    // stamp.
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    ::localtime_r(&now, &local);
    const int year = local.tm_year + 1900;
    const int month = local.tm_mon + 1;
    const int day = local.tm_mday;

    DirFolder.clear();
    fmt::format_to(std::back_inserter(DirFolder), FMT_COMPILE("{}/{}/{}/{}/{}/{:02}/{:02}"),
                   settings.OutputDir, clientID, formatCollection.ModuleName,
                   formatCollection.ModuleID, year, month, day);
    bool existed = false;
    if (!createDirectory(existed)) {
        logger.Error("Directory at " + DirFolder + " not created, error : " + errText_);
        return;
    }

    // The first frame always counts as a change, because LastDirFolder starts empty. A new
    // directory, such as a new day's, restarts numbering at Part_1.
    const bool dirChanged = DirFolder != LastDirFolder;
    const int64_t partition = dirChanged ? 1 : FilePartition;
    auto buildFileName = [&](std::string& out, int64_t part) {
        out.clear();
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}/{}_{:02}_{:02}_{}_{}_Part_{}.{}"),
                       DirFolder, year, month, day, formatCollection.ModuleName,
                       formatCollection.ModuleID, part, formatTypeFile);
    };
    buildFileName(FileName, partition);

    // O_APPEND puts every write at the current end of the file.
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOTDIR && existed) {
        // The directory step failed after all: its name is taken by something else.
        logger.Error("Directory at " + DirFolder +
                     " not created, error : " + systemError("mkdir", DirFolder, ENOTDIR));
        return;
    }
    // errno is saved now, because the state updates below can run library code that changes it.
    const int openErr = errno;
    // The directory and partition are committed even when the open fails, so the next frame aims
    // at the same part.
    if (dirChanged) LastDirFolder = DirFolder;
    FilePartition = partition;
    if (fd < 0) {
        logger.Error("Cannot open the file " + FileName +
                     " with error : " + systemError("open", FileName, openErr));
        return;
    }

    const std::string& buffer = formatCollection.Data.Buffer;
    char lineFeed = '\n';
    // The line and its newline go out in one writev call.
    iovec iov[2] = {{const_cast<char*>(buffer.data()), buffer.size()}, {&lineFeed, 1}};
    const std::size_t lineSize = buffer.size() + 1;
    ssize_t written;
    do {
        written = ::writev(fd, iov, 2);
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<std::size_t>(written) != lineSize) {
        std::string err;
        if (written < 0) {
            err = systemError("write", FileName, errno);
        } else {
            err = fmt::format("write {}: short write, {} of {} bytes written", FileName, written,
                              lineSize);
            // A torn line would glue itself to the next frame's line. An append leaves the
            // offset right after the bytes it wrote, so the line began `written` bytes earlier.
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            // A failed lseek returns -1, which is below any non-negative written, so truncation is
            // not tried in that case.
            if (end < written || ::ftruncate(fd, end - written) != 0) {
                err += ", the partial line could not be removed";
            } else {
                err += ", the partial line was removed";
            }
        }
        logger.Error("Cannot write data to file " + FileName + " with error : " + err);
        logCloseFailure(fd);
        return;
    }

    // A new file name means a new label set, so the series is fetched again; otherwise the cached
    // pointer is reused.
    if (series_ == nullptr || seriesFileName_ != FileName) {
        series_ = &promDataWriteToDiskTotal->WithLabelValues({clientID, FileName});
        seriesFileName_ = FileName;
    }
    series_->Inc();
    store::Store.IncdataWritten();

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        logger.Error("Cannot see stat of file " + FileName +
                     " with error : " + systemError("stat", FileName, errno));
        logCloseFailure(fd);
        return;
    }

    // Example: with SplitSizeMB 10, a file of 10,485,760 bytes gives 10 ≥ 10, so the next frame
    // goes to the next part. With SplitSizeMB 0, every written frame moves on to a new part.
    if (st.st_size / kBytesPerMB >= settings.SplitSizeMB) {
        // Only the counter changes here; the next frame's open creates the new file.
        ++FilePartition;
        if (logger.Enabled(WLogger::ELevel::Info)) {
            std::string next;
            buildFileName(next, FilePartition);
            logger.Info(fmt::format("File {} has been splited because size reached {} MB.", next,
                                    settings.SplitSizeMB));
        }
    }

    // A failed close is logged, but the written line and the partition step stand.
    if (::close(fd) != 0) {
        logger.Error("Cannot close the file " + FileName +
                     " with error : " + systemError("close", FileName, errno));
        return;
    }
    if (logger.Enabled(WLogger::ELevel::Debug)) {
        logger.Debug(
            fmt::format("Data has been store correclty into {} for client {}", FileName, clientID));
    }
}

std::shared_ptr<TStorage> NewStorage(std::string id,
                                     std::shared_ptr<HCollectionBus::TCollectBUS> bus,
                                     WConfigLoader::TConfigLoader global, WLogger::TLogger log,
                                     std::string fileFormatType) {
    // The returned storage has not started; StartStorageFiles starts it.
    return std::make_shared<TStorage>(std::move(id), std::move(bus), std::move(global),
                                      std::move(log), std::move(fileFormatType));
}

}  // namespace WCollectionStorage
