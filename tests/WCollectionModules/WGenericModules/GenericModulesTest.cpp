/*
 * Tests the generic connector, which forwards each MQTT payload unchanged onto its collection bus,
 * tagged with the configured module name, the identifier and a UTC millisecond stamp. Helpers read
 * the wall clock and parse the fixed 24-character stamp layout, so a stamp can be checked to lie
 * between two clock readings. The broker tests run a local Mosquitto broker, publish with QoS 1
 * and read the results back from the bus. They also check the required order: the unpack task
 * launches only after the driver connects, and Stop followed by Wait drains what was already
 * received before the bus closes.
 */
#include "WCollectionModules/WGenericModules/GenericModules.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/recording/RecordingSupport.hpp"
#include "support/MosquittoBroker.hpp"

using namespace std::chrono_literals;
using QuorvaneTest::CountMsg;
using QuorvaneTest::CountPrefix;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

namespace {

// Returns wall-clock milliseconds since the epoch, dropping the sub-millisecond part.
int64_t NowMillis() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads fixed offsets of the frame layout as UTC. For example, 2024-03-05T09:15:42.123Z gives
// 1709630142 seconds from timegm; times 1000 plus 123 makes 1709630142123. It checks nothing
// itself, so callers confirm the layout or length first.
int64_t StampMillis(const std::string& s) {
    tm t{};
    t.tm_year = std::stoi(s.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(s.substr(5, 2)) - 1;
    t.tm_mday = std::stoi(s.substr(8, 2));
    t.tm_hour = std::stoi(s.substr(11, 2));
    t.tm_min = std::stoi(s.substr(14, 2));
    t.tm_sec = std::stoi(s.substr(17, 2));
    return static_cast<int64_t>(::timegm(&t)) * 1000 + std::stoi(s.substr(20, 3));
}

// 2024-03-05T09:15:42.123Z: digits where the layout has digits, its separators elsewhere.
bool InFrameLayout(const std::string& s) {
    // The layout is 24 characters long; each d must be a digit, and every other position must
    // match exactly.
    const std::string layout = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (s.size() != layout.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (layout[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != layout[i])
            return false;
    }
    return true;
}

TEST(GenericStamp, IsTheCurrentUTCTimeInTheFrameLayout) {
    const int64_t before = NowMillis();
    // The array holds exactly 24 bytes, and the stamp is built from all of them, so no terminating
    // NUL is expected.
    char out[24];
    WGenericModules::FormatUTCStamp(out);
    const int64_t after = NowMillis();
    const std::string stamp(out, sizeof out);
    ASSERT_TRUE(InFrameLayout(stamp)) << stamp;
    // Both bounds are read around the call, so a correct stamp falls between them.
    EXPECT_GE(StampMillis(stamp), before);
    EXPECT_LE(StampMillis(stamp), after);
}

TEST(GenericModule, BuildsItsBusAndNoDriver) {
    WConfigLoader::TParameters p;
    p.ClientID = "line1";
    p.ModuleName = "Furnace";
    auto m = WGenericModules::NewGenericConnector(p, WLogger::TLogger{});
    EXPECT_EQ(m->genericParameters.ModuleName, "Furnace");
    ASSERT_NE(m->CollectionBUS, nullptr);
    // Construction alone builds an empty bus and leaves mqttPackage null.
    EXPECT_EQ(m->CollectionBUS->Len(), 0u);
    EXPECT_EQ(m->mqttPackage, nullptr);
}

class GenericModuleBrokerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath = tmp.Path() + "/quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
        logger.InitLogger(-1);
        // Every broker test starts with a running broker; the connection test below stops it
        // again.
        ASSERT_TRUE(broker.Start());
    }
    void TearDown() override { ::close(devNull); }

    // Builds parameters for one MQTT generic client on the local broker; only the module
    // identifier differs between tests.
    WConfigLoader::TParameters Params(const std::string& moduleID) {
        WConfigLoader::TParameters p;
        p.Enable = true;
        p.ModuleType = "GENERIC";
        p.DriverType = "MQTT";
        p.ClientID = "line1";
        p.BrokerIP = "127.0.0.1";
        p.BrokerPORT = broker.PortText();
        p.Topic = "plant/line1";
        p.ModuleName = "Furnace";
        p.ModuleID = moduleID;
        p.FileExtension = "csv";
        return p;
    }

    TTempDir tmp;
    std::string logPath;
    int devNull = -1;
    WLogger::TLogger logger;
    TMosquittoBroker broker;
};

TEST_F(GenericModuleBrokerTest, ForwardsEveryPayloadInOrderUnderTheConfiguredNames) {
    auto module = WGenericModules::NewGenericConnector(Params(""), logger);
    ASSERT_TRUE(module->StartClientModule().ok());
    // Startup is confirmed from the log, with one launch message and one subscription, before
    // anything is published.
    EXPECT_TRUE(WaitFor([&] {
        return CountMsg(logPath, "The unpacking MQTT data client line1 has been launched !",
                        "info") == 1;
    }));
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 1; }));

    // The payloads cover JSON text, an empty payload, binary bytes including a NUL (hence the
    // explicit length 3) and text with a trailing newline.
    const std::vector<std::string> payloads = {"{\"json\":true}", "",
                                               std::string("\x00\xff\x10", 3), "a,b,c\n"};
    const int64_t before = NowMillis();
    {
        // The publisher is scoped, so it is destroyed only after Flush reports that all four
        // messages went out.
        TPublisher pub(broker.Port());
        for (auto& p : payloads) pub.Publish("plant/line1", p, 1);
        ASSERT_TRUE(pub.Flush());
    }
    std::vector<HCollectionBus::TCollectProtocol> got;
    while (got.size() < payloads.size()) {
        // Receive is only called once Len shows a record waiting.
        ASSERT_TRUE(WaitFor([&] { return module->CollectionBUS->Len() > 0; }));
        got.push_back(*module->CollectionBUS->Receive());
    }
    const int64_t after = NowMillis();
    int64_t last = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(got[i].Data.Buffer, payloads[i]);
        EXPECT_EQ(got[i].ModuleName, "Furnace");
        EXPECT_EQ(got[i].ModuleID, "");  // an empty configured identifier stays empty
        ASSERT_EQ(got[i].Data.TimeStamp.size(), 24u);
        const int64_t stamp = StampMillis(got[i].Data.TimeStamp);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        // Stamps must never go backwards across the messages, which arrive in publish order.
        EXPECT_GE(stamp, last);
        last = stamp;
    }
    // Exactly one debug line is logged for each forwarded payload.
    EXPECT_EQ(CountPrefix(
                  logPath,
                  "The unpacking MQTT data client line1 has send package inside BUS ! Buffer Size "
                  "for channel Collection BUS -> Storage Mdoule : ",
                  "debug"),
              static_cast<int>(payloads.size()));

    // Orderly stop: the task drains, says so, and closes the bus.
    module->Stop();
    // After Wait, exactly one stop message is logged, and Receive reports the closed, empty bus
    // with nullopt.
    module->Wait();
    EXPECT_EQ(CountMsg(logPath, "The unpacking MQTT data client line1 has been stopped !", "info"),
              1);
    EXPECT_EQ(module->CollectionBUS->Receive(), std::nullopt);
}

TEST_F(GenericModuleBrokerTest, StopDeliversWhatWasAlreadyReceived) {
    auto module = WGenericModules::NewGenericConnector(Params("A7"), logger);
    ASSERT_TRUE(module->StartClientModule().ok());
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 1; }));
    // The received-message counter is process-wide, so the test works with its difference from the
    // value before publishing.
    auto& series = HMetrics::DefaultRegistry()
                       .CounterVec("quorvane_mqtt_message_received_total", "", {"clientID"})
                       .WithLabelValues({"line1"});
    const uint64_t before = series.Value();
    constexpr int kCount = 300;  // more than both queues hold
    {
        TPublisher pub(broker.Port());
        for (int i = 0; i < kCount; ++i) pub.Publish("plant/line1", std::to_string(i), 1);
        ASSERT_TRUE(pub.Flush());
    }
    // Once the bus reaches kQueueCapacity it is full, while more of the 300 messages remain
    // upstream when Stop is called.
    ASSERT_TRUE(
        WaitFor([&] { return module->CollectionBUS->Len() == HCollectionBus::kQueueCapacity; }));
    // These are the messages the driver counted before the stop; every one of them must still
    // reach the bus.
    const uint64_t received = series.Value() - before;
    // Stop and Wait run on another thread, so this thread can keep emptying the full bus while
    // they proceed.
    std::thread stopper([&] {
        module->Stop();
        module->Wait();
    });
    std::vector<std::string> got;
    while (auto rec = module->CollectionBUS->Receive()) got.push_back(rec->Data.Buffer);
    stopper.join();
    // Everything counted before the stop came through, in order, and nothing twice.
    ASSERT_GE(got.size(), static_cast<size_t>(received));
    EXPECT_EQ(got.size(), static_cast<size_t>(series.Value() - before));
    // Each payload is its own index, so this checks order with no gap and no duplicate.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(GenericModuleBrokerTest, NoUnpackTaskBeforeTheDriverHasConnected) {
    // With no broker running, StartClientModule runs on its own thread and must neither return nor
    // launch the unpack task until it connects.
    broker.Stop();
    auto module = WGenericModules::NewGenericConnector(Params("A7"), logger);
    std::atomic<bool> started{false};
    std::thread starter([&] {
        EXPECT_TRUE(module->StartClientModule().ok());
        started = true;
    });
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "Could not connect to MQTT (", "error") >= 1; }));
    EXPECT_FALSE(started);
    EXPECT_EQ(CountPrefix(logPath, "The unpacking MQTT data client line1 has been launched !"), 0);
    // Restarting the broker lets the pending start succeed without reaching the attempt limit.
    ASSERT_TRUE(broker.Start());
    starter.join();
    EXPECT_TRUE(WaitFor([&] {
        return CountPrefix(logPath, "The unpacking MQTT data client line1 has been launched !") ==
               1;
    }));
    EXPECT_EQ(CountPrefix(logPath, "Max number of connection attempt reached"), 0);
}

}  // namespace
