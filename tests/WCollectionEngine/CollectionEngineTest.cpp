/*
 * Runs the collection engine end to end against a local Mosquitto broker, checking which
 * configured clients start, the start-up log lines, the client-count metric and the data files
 * written under the output directory. The fixture starts the broker in SetUp, tests fill
 * config.Clients through Client, and Start runs StartEngine on its own thread because it only
 * returns once Stop is called; TearDown stops and joins it when a test has not. DataFile rebuilds
 * the dated path each file is expected at. The clients counter and store totals are process-wide,
 * so tests compare differences against values read before starting.
 */
#include "WCollectionEngine/CollectionEngine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HMetrics/Metrics.hpp"
#include "integration/recording/RecordingSupport.hpp"
#include "store/store.hpp"
#include "support/MosquittoBroker.hpp"

using namespace std::chrono_literals;
using QuorvaneTest::CountMsg;
using QuorvaneTest::CountPrefix;
using QuorvaneTest::ReadFile;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

namespace {

struct TDay {
    int y, m, d;
};

// Today's date in local time, with the year and month shifted from the tm offsets to calendar
// numbers.
TDay Today() {
    time_t now = ::time(nullptr);
    tm t{};
    ::localtime_r(&now, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

// <out>/<client>/<name>/<id>/<yyyy>/<mm>/<dd>/<yyyy>_<mm>_<dd>_<name>_<id>_Part_1.<ext>
std::string DataFile(const std::string& out, const std::string& client, const std::string& name,
                     const std::string& id, const std::string& ext) {
    const TDay d = Today();
    char date[32], file[32];
    // For 2024-03-05 the directory part is 2024/03/05 and the file prefix 2024_03_05; month and
    // day are zero-padded to two digits.
    std::snprintf(date, sizeof date, "%d/%02d/%02d", d.y, d.m, d.d);
    std::snprintf(file, sizeof file, "%d_%02d_%02d", d.y, d.m, d.d);
    return out + "/" + client + "/" + name + "/" + id + "/" + date + "/" + file + "_" + name + "_" +
           id + "_Part_1." + ext;
}

class CollectionEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath = tmp.Path() + "/quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
        logger.InitLogger(-1);
        config.CollectionEngine.OutputDir = tmp.Path() + "/data";
        config.CollectionEngine.SplitSizeMB = 100;
        ASSERT_TRUE(broker.Start());
    }
    void TearDown() override {
        if (engine) engine->Stop();
        if (engineThread.joinable()) engineThread.join();
        ::close(devNull);
    }

    // Every client gets topic plant/<id>, module name Furnace, ID A7 and extension csv, so GENERIC
    // file paths are predictable; the port comes from the fixture's running broker.
    WConfigLoader::TParameters Client(const std::string& id, const std::string& type,
                                      bool enable = true) {
        WConfigLoader::TParameters p;
        p.Enable = enable;
        p.ModuleType = type;
        p.DriverType = "MQTT";
        p.ClientID = id;
        p.BrokerIP = "127.0.0.1";
        p.BrokerPORT = broker.PortText();
        p.Topic = "plant/" + id;
        p.ModuleName = "Furnace";
        p.ModuleID = "A7";
        p.FileExtension = "csv";
        return p;
    }

    void Start() {
        engine = WCollectionEngine::NewCollectionEngine(config, logger);
        // The lambda holds its own copy of the shared pointer, so the engine stays alive for as
        // long as the thread runs.
        engineThread = std::thread([e = engine] { e->StartEngine(); });
    }

    // Process-wide counter, so tests read it before starting and compare the difference.
    uint64_t ClientsCount() {
        return HMetrics::DefaultRegistry()
            .Counter("quorvane_clients_count", "The total number of client running")
            .Value();
    }

    TTempDir tmp;
    std::string logPath;
    int devNull = -1;
    WLogger::TLogger logger;
    TMosquittoBroker broker;
    WConfigLoader::TConfigLoader config;
    std::shared_ptr<WCollectionEngine::TCollectionEngine> engine;
    std::thread engineThread;
};

TEST_F(CollectionEngineTest, StartsEachEnabledClientWithItsModuleAndRecordsItsData) {
    config.Clients["line1"] = Client("line1", "GENERIC");
    config.Clients["press2"] = Client("press2", "VRAX");
    config.Clients["qiv3"] = Client("qiv3", "QIV");
    config.Clients["off4"] = Client("off4", "GENERIC", false);
    const uint64_t countBefore = ClientsCount();
    Start();
    // Four lines start with The client: three launched and one not enabled.
    ASSERT_TRUE(WaitFor([&] { return CountPrefix(logPath, "The client ", "info") == 4; }, 20s));
    EXPECT_EQ(CountMsg(logPath, "The client off4 has not been enabled !", "info"), 1);
    for (const std::string id : {"line1", "press2", "qiv3"})
        EXPECT_EQ(CountMsg(logPath, "The client " + id + " has been created and launched correctly",
                           "info"),
                  1);
    EXPECT_EQ(ClientsCount() - countBefore, 3u);
    EXPECT_EQ(engine->clients.size(), 3u);
    EXPECT_EQ(engine->clients.count("off4"), 0u);

    // Seven bytes with an embedded NUL; the generic module must write each payload unchanged
    // followed by a newline, so the empty second message adds a lone newline.
    const std::string generic = std::string("bin\x00\xff,1", 7);
    const std::string vrax =
        "{\n \"timestamp\": \"2024-03-05T09:15:42.123Z\",\n \"meta\": {\"model\": \"VX-200\", "
        "\"eqpSerialNumber\": "
        "\"SN0042\"},\n \"analyzers\": [{\"o2\": 20.9}]\n}";
    const std::string qiv =
        R"({"timestamp":"2024-03-05T09:15:43.000Z","meta":{"model":"Q1","eqpSerialNumber":"9"}})";
    {
        TPublisher pub(broker.Port());
        pub.Publish("plant/line1", generic);
        pub.Publish("plant/line1", "");
        pub.Publish("plant/press2", vrax);
        pub.Publish(
            "plant/press2",
            R"({"timestamp":"2024-03-05T09:15:44.000Z","meta":{"model":"../x","eqpSerialNumber":"1"}})");
        pub.Publish("plant/qiv3", qiv);
        pub.Publish("plant/off4", "never");
        ASSERT_TRUE(pub.Flush());
    }
    const std::string out = config.CollectionEngine.OutputDir;
    const std::string genericFile = DataFile(out, "line1", "Furnace", "A7", "csv");
    // VRAX and QIV files are named from each frame's meta model and eqpSerialNumber with extension
    // jsonl, not from the configured module name and ID.
    const std::string vraxFile = DataFile(out, "press2", "VX-200", "SN0042", "jsonl");
    const std::string qivFile = DataFile(out, "qiv3", "Q1", "9", "jsonl");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(genericFile) == generic + "\n\n"; }))
        << ReadFile(genericFile);
    // The pretty-printed frame is expected verbatim, inner line breaks included, followed by one
    // newline.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(vraxFile) == vrax + "\n"; })) << ReadFile(vraxFile);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(qivFile) == qiv + "\n"; })) << ReadFile(qivFile);
    // A model of ../x would turn press2/../x into out/x under the output directory; the engine
    // must warn and write nothing there.
    EXPECT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "The model value \"../x\"", "warn") == 1; }));
    EXPECT_FALSE(std::filesystem::exists(out + "/off4"));
    EXPECT_FALSE(std::filesystem::exists(out + "/x"));
}

TEST_F(CollectionEngineTest, OutputDirectoryThatCannotBeCreatedIsLoggedAndClientsStartAnyway) {
    // A regular file where a directory is needed makes creating blocked/data fail.
    std::ofstream(tmp.Path() + "/blocked") << "a file, not a directory";
    config.CollectionEngine.OutputDir = tmp.Path() + "/blocked/data";
    config.Clients["line1"] = Client("line1", "GENERIC");
    Start();
    ASSERT_TRUE(WaitFor([&] {
        return CountMsg(logPath, "The client line1 has been created and launched correctly") == 1;
    }));
    EXPECT_EQ(CountPrefix(logPath, "Can't create output directories for data : ", "error"), 1);
}

TEST_F(CollectionEngineTest, NoClientsStillCreatesTheOutputDirectoryAndIdles) {
    config.CollectionEngine.OutputDir = tmp.Path() + "/deep/er/data";
    config.Clients["off"] = Client("off", "VRAX", false);
    const uint64_t countBefore = ClientsCount();
    Start();
    ASSERT_TRUE(
        WaitFor([&] { return CountMsg(logPath, "The client off has not been enabled !") == 1; }));
    // The nested output path must be created even though no client is enabled.
    EXPECT_TRUE(
        WaitFor([&] { return std::filesystem::is_directory(config.CollectionEngine.OutputDir); }));
    EXPECT_EQ(ClientsCount(), countBefore);
    engine->Stop();  // the idle loop ends only on request
    engineThread.join();
}

TEST_F(CollectionEngineTest, StopWritesEverythingThatWasReceived) {
    config.Clients["line1"] = Client("line1", "GENERIC");
    Start();
    ASSERT_TRUE(WaitFor([&] {
        return CountMsg(logPath, "The client line1 has been created and launched correctly") == 1;
    }));
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 1; }));
    const int64_t receivedBefore = store::Store.DataReceived();
    const int64_t writtenBefore = store::Store.DataWritten();
    {
        TPublisher pub(broker.Port());
        for (int i = 0; i < 1000; ++i) pub.Publish("plant/line1", std::to_string(i), 1);
        ASSERT_TRUE(pub.Flush());
    }
    // Stopping right after the flush means not all 1000 messages need to have arrived, but every
    // one received must be written.
    engine->Stop();
    engineThread.join();
    const int64_t received = store::Store.DataReceived() - receivedBefore;
    EXPECT_GT(received, 0);
    EXPECT_EQ(store::Store.DataWritten() - writtenBefore, received);
    std::ifstream in(DataFile(config.CollectionEngine.OutputDir, "line1", "Furnace", "A7", "csv"));
    std::string line;
    int64_t n = 0;
    while (std::getline(in, line)) EXPECT_EQ(line, std::to_string(n++));
    EXPECT_EQ(n, received);
}

}  // namespace
