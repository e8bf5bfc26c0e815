/*
 * Tests the storage writer that drains the collection bus into files under client/module
 * name/module ID/year/month/day, one line per kept frame, with each file named by date, names and
 * part number. A fake clock replaces the writer's time source, and the directory date comes from
 * that clock, not from the frame's stamp. The stamp only drives sampling, which keeps a frame once
 * it is at least the configured number of seconds after the last kept one. A file moves on to the
 * next numbered part after a write brings it to the configured size in MiB. Each test gets a fresh
 * temporary root and log, run drives one writer from start through bus close to drain, and
 * failures are checked through the JSON log records.
 */
#include "WCollectionStorage/CollectionStorage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using HCollectionBus::TCollectProtocol;
using Clock = std::chrono::system_clock;
using WCollectionStorage::ParseTimeStamp;

// The clock readings handed to the writer, one per kept frame; the last one repeats.
std::vector<Clock::time_point> gClockReadings;
// The index is atomic because the writer reads the clock from its own task, while the test thread
// resets it between runs.
std::atomic<std::size_t> gClockIndex{0};

Clock::time_point testClock() {
    const std::size_t i = gClockIndex.fetch_add(1);
    // The index is clamped, so calls past the list repeat the last reading; the list must not be
    // empty, and SetUp always installs one reading.
    return gClockReadings[std::min(i, gClockReadings.size() - 1)];
}

// Builds a local wall-clock time; tm_isdst -1 lets mktime decide whether daylight saving applies,
// so the local date given is the one the clock reports.
Clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

// Reads the file in binary mode, so the bytes, line ends included, are compared exactly; a missing
// file gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TLogRecord {
    std::string level;
    std::string msg;
};

TCollectProtocol frame(std::string name, std::string id, std::string stamp, std::string buffer) {
    // The fields go in order: name, ID, then stamp and buffer inside Data.
    return TCollectProtocol{std::move(name), std::move(id), {std::move(stamp), std::move(buffer)}};
}

constexpr const char* kStamp = "2024-03-05T09:15:42.123Z";
constexpr const char* kParseError =
    "Cannot parse TimeStamp in frame, sampling time not applied for this one. Error : ";

class StorageTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place and creates the directory, so root_ is unique for
        // each test.
        char tmpl[] = "/tmp/quorvane-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Records go under root_/records, a directory only the writer creates, so tests can see
        // that a failed write left no file.
        out_ = (root_ / "records").string();
        devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger_ = WLogger::NewLogger((root_ / "quorvane.log").string(), 100, 1, 1, devNull_);
        logger_.InitLogger(-1);
        config_.CollectionEngine.OutputDir = out_;
        config_.CollectionEngine.SplitSizeMB = 5;
        // The defaults are no sampling and 5 MiB parts, so unless a test changes them, small
        // frames all go into Part_1.
        config_.CollectionEngine.SamplingTimeSeconds = 0;
        // The single reading is local 2024-03-05 09:15:42, so by default every frame lands in the
        // 2024/03/05 directory.
        setClock({localTime(2024, 3, 5, 9, 15, 42)});
    }

    void TearDown() override {
        ::close(devNull_);
        std::error_code ec;
        // Owner permissions are added back first so remove_all can enter every directory; errors
        // collect in ec and are ignored.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // Replaces the readings and restarts from the first one; it is called before run, because the
    // writer reads them from its own task.
    static void setClock(std::vector<Clock::time_point> readings) {
        gClockReadings = std::move(readings);
        gClockIndex = 0;
    }

    // Runs one writer over the frames: start, feed, close, wait for the drain.
    void run(const std::string& clientID, const std::string& extension,
             std::vector<TCollectProtocol> frames) {
        auto bus = HCollectionBus::NewCollectBUS();
        // Each call builds a new bus and writer, so a second run in the same test carries over no
        // sampling reference or part number.
        auto storage = WCollectionStorage::NewStorage(clientID, bus, config_, logger_, extension);
        storage->SetClock(&testClock);
        storage->StartStorageFiles();
        for (auto& f : frames) ASSERT_TRUE(bus->Send(std::move(f)));
        // Closing the bus is what lets Wait return, because the writer drains the queued frames
        // and then ends.
        bus->Close();
        storage->Wait();
    }

    std::vector<TLogRecord> logRecords() const {
        std::vector<TLogRecord> records;
        std::ifstream in(root_ / "quorvane.log");
        for (std::string line; std::getline(in, line);) {
            // Parses without throwing; lines that are not JSON objects are skipped.
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            records.push_back({j.value("level", ""), j.value("msg", "")});
        }
        return records;
    }

    std::vector<std::string> messages(const std::string& level) const {
        std::vector<std::string> out;
        for (auto& r : logRecords()) {
            if (r.level == level) out.push_back(r.msg);
        }
        return out;
    }

    int countMessages(const std::string& level, const std::string& prefix) const {
        int n = 0;
        // rfind starting at 0 counts only the messages that begin with the prefix.
        for (auto& m : messages(level)) n += m.rfind(prefix, 0) == 0;
        return n;
    }

    // Every regular file under the output directory, as paths relative to it.
    std::vector<std::string> dataFiles() const {
        std::vector<std::string> files;
        // The output directory does not exist until the writer creates it, and that case counts as
        // no files.
        if (!fs::exists(out_)) return files;
        for (auto& e : fs::recursive_directory_iterator(out_)) {
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), out_).string());
        }
        // The list is sorted, so comparisons do not depend on directory iteration order.
        std::sort(files.begin(), files.end());
        return files;
    }

    // The counter registry is process-wide and its labels carry the full file path, so each test's
    // temporary path keeps its series separate.
    static uint64_t metricValue(const std::string& clientID, const std::string& file) {
        return HMetrics::DefaultRegistry()
            .CounterVec("quorvane_data_written_total", "The number of data written to disk",
                        {"clientID", "filename"})
            .WithLabelValues({clientID, file})
            .Value();
    }

    fs::path root_;
    std::string out_;
    int devNull_ = -1;
    WLogger::TLogger logger_;
    WConfigLoader::TConfigLoader config_;
};

TEST_F(StorageTest, GenericWorkedExampleWritesLinesAndCounts) {
    // DataWritten is global, so the test compares its difference across the run.
    const int64_t writtenBefore = store::Store.DataWritten();
    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, "21.5;22.0"), frame("Furnace", "A7", kStamp, "21.7;22.1")});

    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05";
    const std::string file = dir + "/2024_03_05_Furnace_A7_Part_1.csv";
    // The path is client, module name, module ID, then year/month/day from the clock; the file
    // name repeats the date with underscores and ends in Part_1.
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"line1/Furnace/A7/2024/03/05/"
                                                    "2024_03_05_Furnace_A7_Part_1.csv"});
    // Each buffer becomes one line with a newline appended.
    EXPECT_EQ(readFile(file), "21.5;22.0\n21.7;22.1\n");
    EXPECT_EQ(store::Store.DataWritten() - writtenBefore, 2);
    EXPECT_EQ(metricValue("line1", file), 2u);
    EXPECT_NE(HMetrics::DefaultRegistry().Render().find(
                  "quorvane_data_written_total{clientID=\"line1\",filename=\"" + file + "\"} 2\n"),
              std::string::npos);
    EXPECT_EQ(countMessages("info", "The storage routine for client line1 has been started."), 1);
    EXPECT_EQ(
        countMessages("debug", "Data has been store correclty into " + file + " for client line1"),
        2);
    EXPECT_EQ(countMessages("info", "The storage routine for client line1 has been stopped."), 1);
    EXPECT_TRUE(messages("error").empty());
    // The day directory the writer creates must give its owner full access.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(StorageTest, AnalyzerWorkedExampleUsesTheClockDateAndKeepsPayloadAsIs) {
    setClock({localTime(2024, 12, 1, 0, 0, 1)});
    // The stamp is 23:59:59 UTC on 30 November while the clock reads local 1 December 00:00:01.
    // The file lands under 2024/12/01, so the date comes from the clock, and the multi-line
    // payload is written unchanged.
    const std::string payload =
        "{\n  \"timestamp\": \"2024-11-30T23:59:59.999Z\",\n  \"meta\": {\"model\": \"VX-200\"}\n}";
    run("press2", "jsonl", {frame("VX-200", "SN0042", "2024-11-30T23:59:59.999Z", payload)});
    EXPECT_EQ(readFile(out_ + "/press2/VX-200/SN0042/2024/12/01/"
                              "2024_12_01_VX-200_SN0042_Part_1.jsonl"),
              payload + "\n");
}

TEST_F(StorageTest, NewDayStartsPartOneInItsOwnDirectory) {
    config_.CollectionEngine.SplitSizeMB = 0;
    // Two readings straddle local midnight, one for each frame.
    setClock({localTime(2024, 12, 31, 23, 59, 59), localTime(2025, 1, 1, 0, 0, 1)});
    run("line1", "csv",
        {frame("Furnace", "A7", "2024-12-31T22:59:59.000Z", "late"),
         frame("Furnace", "A7", "2024-12-31T23:00:01.000Z", "early")});
    // With split size 0 the second frame would move to Part_2 on the same day, but a new day
    // starts again at Part_1 in its own directory.
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{
                               "line1/Furnace/A7/2024/12/31/2024_12_31_Furnace_A7_Part_1.csv",
                               "line1/Furnace/A7/2025/01/01/2025_01_01_Furnace_A7_Part_1.csv"}));
}

// Describes one sampling scenario; each frame's payload is its own index.
struct TSamplingCase {
    const char* name;
    int64_t samplingSeconds;
    std::vector<std::string> stamps;
    std::vector<int> kept;  // indexes of the frames written
};

void PrintTo(const TSamplingCase& c, std::ostream* os) {
    *os << c.name;
}

class StorageSamplingTest : public StorageTest,
                            public testing::WithParamInterface<TSamplingCase> {};

TEST_P(StorageSamplingTest, KeepsFramesSpacedFromTheLastKeptOne) {
    const TSamplingCase& c = GetParam();
    config_.CollectionEngine.SamplingTimeSeconds = c.samplingSeconds;
    std::vector<TCollectProtocol> frames;
    for (std::size_t i = 0; i < c.stamps.size(); ++i) {
        frames.push_back(frame("Furnace", "A7", c.stamps[i], std::to_string(i)));
    }
    run("line1", "csv", std::move(frames));

    // The expected file lists the kept indexes, one per line.
    std::string expected;
    for (int i : c.kept) expected += std::to_string(i) + "\n";
    // Every case reads a single file under 2024/03/05, even the one whose stamps cross into 6
    // March, because the directory date comes from the clock.
    EXPECT_EQ(readFile(out_ + "/line1/Furnace/A7/2024/03/05/2024_03_05_Furnace_A7_Part_1.csv"),
              expected);
    // Each frame that is not kept logs one skip message quoting the configured number of seconds.
    EXPECT_EQ(countMessages("debug", fmt::format("Data skipped beacause the sampling time ({} s) "
                                                 "has not been reached yet !",
                                                 c.samplingSeconds)),
              static_cast<int>(c.stamps.size() - c.kept.size()));
}

// Builds thirteen stamps, from 09:15:00.500 to 09:15:36.500, three seconds apart.
std::vector<std::string> everyThreeSeconds() {
    std::vector<std::string> stamps;
    for (int s = 0; s <= 36; s += 3)
        stamps.push_back(fmt::format("2024-03-05T09:15:{:02}.500Z", s));
    return stamps;
}

// Worked cases for 10 s: 42.123 is kept, 47.000 comes 4.877 s later and is skipped, 52.123 comes
// exactly 10 s later and is kept, and 52.000 precedes the last kept frame and is skipped. On 3 s
// steps the gaps from a kept frame run 3, 6, 9, 12, so every fourth frame is kept. With 0, an
// equal stamp passes and an earlier one does not. With 1 s, .998 is 0.999 s after 23:59:59.999 and
// is skipped, while .999 is exactly 1 s after and is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageSamplingTest,
    testing::Values(TSamplingCase{"SpanFromLastKeptFrame",
                                  10,
                                  {"2024-03-05T09:15:42.123Z", "2024-03-05T09:15:47.000Z",
                                   "2024-03-05T09:15:52.123Z", "2024-03-05T09:15:52.000Z"},
                                  {0, 2}},
                    TSamplingCase{
                        "EveryFourthOfThreeSecondFrames", 10, everyThreeSeconds(), {0, 4, 8, 12}},
                    TSamplingCase{"ZeroKeepsEqualStampsNotEarlierOnes",
                                  0,
                                  {"2024-03-05T09:15:42.123Z", "2024-03-05T09:15:42.123Z",
                                   "2024-03-05T09:15:42.122Z", "2024-03-05T09:15:43.000Z"},
                                  {0, 1, 3}},
                    TSamplingCase{"FirstFramePassesAnyThreshold",
                                  3000LL * 365 * 86400,
                                  {"0001-01-01T00:00:00.000Z", "2024-03-05T09:15:42.123Z"},
                                  {0}},
                    TSamplingCase{"ExactThresholdPasses",
                                  1,
                                  {"2024-03-05T23:59:59.999Z", "2024-03-06T00:00:00.998Z",
                                   "2024-03-06T00:00:00.999Z"},
                                  {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StorageTest, UnparsableStampsAreRefusedAndChangeNothing) {
    config_.CollectionEngine.SamplingTimeSeconds = 10;
    const std::vector<std::string> bad = {
        "2024-03-05T09:15:42Z",           // no milliseconds
        "2024-03-05T09:15:42.123456Z",    // six fraction digits
        "2024-03-05T09:15:42.123+02:00",  // zone offset
        "2024-02-30T09:15:42.123Z",       // 30 February
        "2024-03-05T24:00:00.000Z",       // hour 24
        "",
    };
    std::vector<TCollectProtocol> frames;
    for (const auto& s : bad) frames.push_back(frame("Furnace", "A7", s, "bad"));
    run("line1", "csv", std::move(frames));
    // A frame whose stamp cannot be parsed is not written at all, and each such frame logs one
    // error with the parse reason appended.
    EXPECT_TRUE(dataFiles().empty());
    EXPECT_EQ(countMessages("error", kParseError), static_cast<int>(bad.size()));

    // Refused stamps leave the sampling reference where it was.
    run("line1", "csv",
        {frame("Furnace", "A7", "2024-03-05T09:15:42.000Z", "first"),
         frame("Furnace", "A7", "2024-03-05T09:15:55.000Z.", "refused"),
         frame("Furnace", "A7", "2024-03-05T09:15:52.000Z", "second")});
    // The trailing dot gets the 55 s stamp refused, so the reference stays at 42 s, and the 52 s
    // frame, exactly 10 s later, is kept.
    EXPECT_EQ(readFile(out_ + "/line1/Furnace/A7/2024/03/05/2024_03_05_Furnace_A7_Part_1.csv"),
              "first\nsecond\n");
}

TEST(ParseTimeStampTest, LayoutAndCalendar) {
    struct TCase {
        const char* text;
        bool ok;
        int64_t seconds = 0;
        int32_t nanos = 0;
    };
    // Seconds count from 1970-01-01 UTC and may be negative. A single-digit hour and a comma
    // before the milliseconds are accepted. A single-digit month, a three-digit hour, a two-digit
    // year, other fraction lengths, a lowercase z, offsets and surrounding spaces are refused.
    // 2000 counts as a leap year and 1900 does not.
    const TCase cases[] = {
        {"1970-01-01T00:00:00.000Z", true, 0, 0},
        {"2024-03-05T09:15:42.123Z", true, 1709630142, 123000000},
        {"2024-03-05T9:15:42.123Z", true, 1709630142, 123000000},
        {"2024-03-05T09:15:42,123Z", true, 1709630142, 123000000},
        {"2024-02-29T23:59:59.999Z", true, 1709251199, 999000000},
        {"2000-02-29T00:00:00.000Z", true, 951782400, 0},
        {"1969-12-31T23:59:59.000Z", true, -1, 0},
        {"2023-02-29T00:00:00.000Z", false},
        {"1900-02-29T00:00:00.000Z", false},
        {"2024-04-31T00:00:00.000Z", false},
        {"2024-00-10T00:00:00.000Z", false},
        {"2024-13-10T00:00:00.000Z", false},
        {"2024-03-00T00:00:00.000Z", false},
        {"2024-03-05T09:60:00.000Z", false},
        {"2024-03-05T09:15:60.000Z", false},
        {"2024-03-05T24:00:00.000Z", false},
        {"2024-03-05T09:15:42Z", false},
        {"2024-03-05T09:15:42.12Z", false},
        {"2024-03-05T09:15:42.1234Z", false},
        {"2024-03-05T09:15:42.123", false},
        {"2024-03-05T09:15:42.123z", false},
        {"2024-03-05 09:15:42.123Z", false},
        {"2024-3-05T09:15:42.123Z", false},
        {"24-03-05T09:15:42.123Z", false},
        {"2024-03-05T09:15:42.123Z ", false},
        {" 2024-03-05T09:15:42.123Z", false},
        {"2024-03-05T009:15:42.123Z", false},
        {"2024-03-05T09:15:42.123+00:00", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = ParseTimeStamp(c.text);
        // Fault carries the reason and must be set on every refusal.
        EXPECT_EQ(r.Ok, c.ok) << r.Fault;
        if (c.ok) {
            EXPECT_EQ(r.Stamp.Seconds, c.seconds);
            EXPECT_EQ(r.Stamp.Nanoseconds, c.nanos);
        } else {
            EXPECT_FALSE(r.Fault.empty());
        }
    }
}

TEST_F(StorageTest, SplitSizeZeroGivesEveryFrameItsOwnPart) {
    config_.CollectionEngine.SplitSizeMB = 0;
    // Each frame is written and counted once, even though every write ends its part.
    const int64_t writtenBefore = store::Store.DataWritten();
    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, "1"), frame("Furnace", "A7", kStamp, "2"),
         frame("Furnace", "A7", kStamp, "3")});
    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05/";
    // The split message names the next part, so after Part_3 a message about Part_4 is logged even
    // though no frame goes there.
    for (int part = 1; part <= 3; ++part) {
        const std::string file = dir + fmt::format("2024_03_05_Furnace_A7_Part_{}.csv", part);
        EXPECT_EQ(readFile(file), std::to_string(part) + "\n");
        EXPECT_EQ(metricValue("line1", file), 1u);
        EXPECT_EQ(
            countMessages("info", fmt::format("File {}2024_03_05_Furnace_A7_Part_{}.csv has been "
                                              "splited because size reached 0 MB.",
                                              dir, part + 1)),
            1);
    }
    EXPECT_EQ(dataFiles().size(), 3u);
    EXPECT_EQ(store::Store.DataWritten() - writtenBefore, 3);
}

TEST_F(StorageTest, OneMebibyteBoundaryWithSplitSizeOne) {
    config_.CollectionEngine.SplitSizeMB = 1;
    // 1048574 bytes plus the newline make 1048575, one byte short of 1 MiB, so no split yet. The
    // empty frame adds only its newline, reaching 1048576, and the split after that write sends
    // next to Part_2.
    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, std::string(1048574, 'x')),  // file at 1,048,575 bytes
         frame("Furnace", "A7", kStamp, ""),                         // file at 1,048,576 bytes
         frame("Furnace", "A7", kStamp, "next")});
    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05/";
    EXPECT_EQ(fs::file_size(dir + "2024_03_05_Furnace_A7_Part_1.csv"), 1048576u);
    EXPECT_EQ(readFile(dir + "2024_03_05_Furnace_A7_Part_2.csv"), "next\n");
    EXPECT_EQ(countMessages("info", "File " + dir +
                                        "2024_03_05_Furnace_A7_Part_2.csv has been splited "
                                        "because size reached 1 MB."),
              1);
    EXPECT_EQ(dataFiles().size(), 2u);
}

TEST_F(StorageTest, RestartAppendsToPartOneEvenWhenFull) {
    config_.CollectionEngine.SplitSizeMB = 1;
    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05/";
    // This Part_1 is already over the limit, left by an earlier run.
    fs::create_directories(dir);
    const std::string old = std::string(2 * 1048576, 'o') + "\n";
    std::ofstream(dir + "2024_03_05_Furnace_A7_Part_1.csv", std::ios::binary) << old;

    run("line1", "csv", {frame("Furnace", "A7", kStamp, "a"), frame("Furnace", "A7", kStamp, "b")});
    // The new writer starts at Part_1 and appends a to it even though it is full; the split
    // follows that write, so b goes to Part_2.
    EXPECT_EQ(readFile(dir + "2024_03_05_Furnace_A7_Part_1.csv"), old + "a\n");
    EXPECT_EQ(readFile(dir + "2024_03_05_Furnace_A7_Part_2.csv"), "b\n");
}

TEST_F(StorageTest, ChangingDeviceRestartsPartNumbering) {
    config_.CollectionEngine.SplitSizeMB = 0;
    // With split size 0 every write ends a part, yet going back to SN1 appends a2 to its Part_1,
    // so a device change restarts numbering at Part_1. Only the consecutive VX-300 SN1 frames
    // reach Part_2.
    run("press2", "jsonl",
        {frame("VX-200", "SN1", kStamp, "a1"), frame("VX-200", "SN2", kStamp, "b1"),
         frame("VX-200", "SN1", kStamp, "a2"), frame("VX-300", "SN1", kStamp, "c1"),
         frame("VX-300", "SN1", kStamp, "c2")});
    const std::string base = out_ + "/press2/";
    EXPECT_EQ(readFile(base + "VX-200/SN1/2024/03/05/2024_03_05_VX-200_SN1_Part_1.jsonl"),
              "a1\na2\n");
    EXPECT_EQ(readFile(base + "VX-200/SN2/2024/03/05/2024_03_05_VX-200_SN2_Part_1.jsonl"), "b1\n");
    EXPECT_EQ(readFile(base + "VX-300/SN1/2024/03/05/2024_03_05_VX-300_SN1_Part_1.jsonl"), "c1\n");
    EXPECT_EQ(readFile(base + "VX-300/SN1/2024/03/05/2024_03_05_VX-300_SN1_Part_2.jsonl"), "c2\n");
    EXPECT_EQ(dataFiles().size(), 4u);
}

TEST_F(StorageTest, EmptyModuleIDLeavesAnEmptyComponent) {
    run("line1", "csv", {frame("Furnace", "", kStamp, "v")});
    // An empty ID leaves an empty path component and a double underscore in the file name.
    const std::string file = out_ + "/line1/Furnace//2024/03/05/2024_03_05_Furnace__Part_1.csv";
    EXPECT_EQ(readFile(file), "v\n");
    EXPECT_EQ(metricValue("line1", file), 1u);
    EXPECT_EQ(
        countMessages("debug", "Data has been store correclty into " + file + " for client line1"),
        1);
}

TEST_F(StorageTest, EmptyBufferAddsAnEmptyLine) {
    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, "a"), frame("Furnace", "A7", kStamp, ""),
         frame("Furnace", "A7", kStamp, "b\nc")});
    // An empty buffer writes just a newline, and a buffer with its own newline is written
    // unchanged as two lines.
    EXPECT_EQ(readFile(out_ + "/line1/Furnace/A7/2024/03/05/2024_03_05_Furnace_A7_Part_1.csv"),
              "a\n\nb\nc\n");
}

TEST_F(StorageTest, BlockedDirectoryIsLoggedAndTheTaskGoesOn) {
    // One day directory taken by a file, and one module directory higher up.
    fs::create_directories(out_ + "/line1/Furnace/A7/2024/03");
    // One file sits where the day directory should be, and another where the Oven module directory
    // should be.
    std::ofstream(out_ + "/line1/Furnace/A7/2024/03/05") << "in the way";
    std::ofstream(out_ + "/line1/Oven") << "in the way";

    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, "lost1"), frame("Oven", "B1", kStamp, "lost2"),
         frame("Furnace", "A7", kStamp, "lost3"), frame("Kiln", "C1", kStamp, "kept")});

    const std::string blockedDay = out_ + "/line1/Furnace/A7/2024/03/05";
    const std::string blockedOven = out_ + "/line1/Oven/B1/2024/03/05";
    // Each Furnace frame tries the directory again and logs again, and the Kiln frame after them
    // is still written.
    EXPECT_EQ(countMessages("error", "Directory at " + blockedDay + " not created, error : "), 2);
    EXPECT_EQ(countMessages("error", "Directory at " + blockedOven + " not created, error : "), 1);
    EXPECT_EQ(messages("error").size(), 3u);
    EXPECT_EQ(readFile(out_ + "/line1/Kiln/C1/2024/03/05/2024_03_05_Kiln_C1_Part_1.csv"), "kept\n");
    const std::vector<std::string> expected = {
        "line1/Furnace/A7/2024/03/05", "line1/Kiln/C1/2024/03/05/2024_03_05_Kiln_C1_Part_1.csv",
        "line1/Oven"};
    // The blocking files stay in place and show up as regular files in the listing.
    EXPECT_EQ(dataFiles(), expected);
}

TEST_F(StorageTest, FileThatCannotBeOpenedIsLogged) {
    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05/";
    // A directory occupies the file's path, so opening the file fails.
    fs::create_directories(dir + "2024_03_05_Furnace_A7_Part_1.csv");  // a directory in its place
    run("line1", "csv", {frame("Furnace", "A7", kStamp, "x")});
    EXPECT_EQ(countMessages("error", "Cannot open the file " + dir +
                                         "2024_03_05_Furnace_A7_Part_1.csv with error : "),
              1);
    EXPECT_TRUE(dataFiles().empty());
}

// A write cut short by the file-size limit must not leave half a line behind.
TEST_F(StorageTest, ShortWriteLeavesNoTornLine) {
    const std::string dir = out_ + "/line1/Furnace/A7/2024/03/05/";
    const std::string file = dir + "2024_03_05_Furnace_A7_Part_1.csv";
    fs::create_directories(dir);
    const std::string old(4000, 'o');
    std::ofstream(file, std::ios::binary) << old;

    // RLIMIT_FSIZE is lowered to 4096 bytes for the process, with SIGXFSZ ignored, so an oversized
    // write returns an error instead of ending the process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int64_t writtenBefore = store::Store.DataWritten();
    // The 200 x's plus a newline would take the 4000-byte file to 4201 bytes; only ok and its
    // newline fit, bringing it to 4003.
    run("line1", "csv",
        {frame("Furnace", "A7", kStamp, std::string(200, 'x')),
         frame("Furnace", "A7", kStamp, "ok")});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);

    // Nothing of the refused line remains before ok, one error is logged, and only the successful
    // write is counted.
    EXPECT_EQ(readFile(file), old + "ok\n");
    EXPECT_EQ(countMessages("error", "Cannot write data to file " + file + " with error : "), 1);
    EXPECT_EQ(store::Store.DataWritten() - writtenBefore, 1);
}

TEST_F(StorageTest, CloseDrainsEveryQueuedFrameInOrder) {
    constexpr int kFrames = 1000;
    auto bus = HCollectionBus::NewCollectBUS();
    auto storage = WCollectionStorage::NewStorage("line1", bus, config_, logger_, "csv");
    storage->SetClock(&testClock);
    // Fill the bus beyond its capacity before the writer starts, so some sends wait.
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            bus->Send(frame("Furnace", "A7", kStamp, std::to_string(i)));
        }
        bus->Close();
    });
    storage->StartStorageFiles();
    producer.join();
    storage->Wait();

    std::string expected;
    for (int i = 0; i < kFrames; ++i) expected += std::to_string(i) + "\n";
    // All 1000 lines arrive in one file, in the order they were sent.
    EXPECT_EQ(readFile(out_ + "/line1/Furnace/A7/2024/03/05/2024_03_05_Furnace_A7_Part_1.csv"),
              expected);
    EXPECT_EQ(countMessages("info", "The storage routine for client line1 has been stopped."), 1);
}

}  // namespace
