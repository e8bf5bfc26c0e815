// Driver, module and storage writer wired as the engine wires them, with the storage writer
// held up: the queues fill, the broker keeps the rest, and nothing is lost or piled up here.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WCollectionModules/WGenericModules/GenericModules.hpp"
#include "WCollectionStorage/CollectionStorage.hpp"
#include "integration/recording/RecordingSupport.hpp"
#include "support/MosquittoBroker.hpp"

using namespace std::chrono_literals;
using QuorvaneTest::CountPrefix;
using QuorvaneTest::DataFile;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

namespace {

// Sanitizers keep freed memory in quarantine and add shadow memory: resident size says nothing
// about the program there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
// Gates both resident-memory checks below.
constexpr bool kMemoryIsMeasurable = true;
#endif

// Reads the VmRSS line of /proc/self/status. std::stol skips the leading blanks and stops at "
// kB", so "VmRSS:    12345 kB" gives 12345; -1 if no such line exists.
long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A file that does not exist yet opens as failed and counts 0 lines; the check on the slow
// client's file relies on this.
long CountLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

// Each test gets a fresh temporary directory, a logger writing to a file in it, and its own
// broker.
class BackPressureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath = tmp.Path() + "/quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
        logger.InitLogger(0);
        config.CollectionEngine.OutputDir = tmp.Path() + "/data";
        // 1000 MB keeps the whole 40 MB run in the _Part_1 file that FileOf names.
        config.CollectionEngine.SplitSizeMB = 1000;
        // The broker must keep every QoS 1 message for a subscriber that is held up.
        QuorvaneTest::TBrokerOptions opts;
        opts.maxQueuedMessages = 0;
        broker = std::make_unique<TMosquittoBroker>(opts);
        ASSERT_TRUE(broker->Start());
    }
    void TearDown() override { ::close(devNull); }

    WConfigLoader::TParameters Client(const std::string& id) {
        WConfigLoader::TParameters p;
        p.Enable = true;
        p.ModuleType = "GENERIC";
        p.DriverType = "MQTT";
        p.ClientID = id;
        p.BrokerIP = "127.0.0.1";
        p.BrokerPORT = broker->PortText();
        p.Topic = "plant/" + id;
        p.ModuleName = "Furnace";
        p.ModuleID = "A7";
        p.FileExtension = "csv";
        return p;
    }

    // Today's first part file for device Furnace/A7 of client id under the data directory.
    std::string FileOf(const std::string& id) {
        return DataFile(config.CollectionEngine.OutputDir, id, "Furnace", "A7", "csv");
    }

    TTempDir tmp;
    std::string logPath;
    int devNull = -1;
    WLogger::TLogger logger;
    WConfigLoader::TConfigLoader config;
    std::unique_ptr<TMosquittoBroker> broker;
};

// Only the module is started, so nothing drains CollectionBUS. Once both queues are full, the
// remaining messages wait at the broker. The writer is then started, and all 10000 lines must
// arrive complete and in order, while memory stays within 16 MiB of the starting value.
TEST_F(BackPressureTest, HeldUpWriterLosesNothingAndMemoryStaysFlat) {
    auto module = WGenericModules::NewGenericConnector(Client("bp"), logger);
    // Created but not started until later: this is the held-up writer.
    auto storage =
        WCollectionStorage::NewStorage("bp", module->CollectionBUS, config, logger, "csv");
    ASSERT_TRUE(module->StartClientModule().ok());
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 1; }));

    constexpr long kCount = 10000;
    // 10000 × 4096 = 40,960,000 bytes.
    constexpr size_t kSize = 4096;  // 40 MB in all: far more than the two queues may hold
    const long rssBefore = ResidentKiB();
    // Published from another process, so that its buffers do not count in this one's memory.
    const std::string lines = tmp.Path() + "/payloads.txt";
    {
        std::ofstream out(lines);
        for (long i = 0; i < kCount; ++i) {
            // Each payload is its index padded with dots to 4096 bytes, so index 42 is "42"
            // followed by 4094 dots. mosquitto_pub -l sends each line as one message, without its
            // line feed.
            std::string payload = std::to_string(i);
            payload.resize(kSize, '.');
            out << payload << '\n';
        }
    }
    const std::string cmd =
        "mosquitto_pub -h 127.0.0.1 -p " + broker->PortText() + " -q 1 -t plant/bp -l < " + lines;
    // std::system returns only when mosquitto_pub exits; the test requires exit status 0.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Both queues full, the handler blocked: the rest waits at the broker.
    ASSERT_TRUE(WaitFor([&] {
        return module->CollectionBUS->Len() == HCollectionBus::kQueueCapacity &&
               module->mqttPackage->MQTTDriverChan->Len() == HCollectionBus::kQueueCapacity;
    }));
    const long rssHeld = ResidentKiB();
    if (kMemoryIsMeasurable) {
        // 16 MiB is well under the 40 MB published, so a failure here means payloads are piling up
        // in this process.
        EXPECT_LT(rssHeld - rssBefore, 16 * 1024)
            << "KiB before " << rssBefore << ", while held " << rssHeld;
    }

    // Starting the writer drains both queues, and the broker then delivers what it kept.
    storage->StartStorageFiles();
    const std::string file = FileOf("bp");
    ASSERT_TRUE(WaitFor([&] { return CountLines(file) == kCount; }, 60s)) << CountLines(file);
    std::ifstream in(file);
    std::string line;
    // Order check: line i must start with the digits of i, cut off at the first dot.
    for (long i = 0; i < kCount && std::getline(in, line); ++i) {
        ASSERT_EQ(line.size(), kSize);
        ASSERT_EQ(line.substr(0, line.find('.')), std::to_string(i));
    }
    if (kMemoryIsMeasurable) {
        EXPECT_LT(ResidentKiB() - rssBefore, 16 * 1024);
    }
}

// The slow client's writer is never started until the end, while the fast client's writer runs
// from the start. Fast traffic sent while slow is blocked must still be written in full.
TEST_F(BackPressureTest, HeldUpClientDoesNotDelayAnother) {
    auto slow = WGenericModules::NewGenericConnector(Client("slow"), logger);
    auto fast = WGenericModules::NewGenericConnector(Client("fast"), logger);
    auto slowStorage =
        WCollectionStorage::NewStorage("slow", slow->CollectionBUS, config, logger, "csv");
    auto fastStorage =
        WCollectionStorage::NewStorage("fast", fast->CollectionBUS, config, logger, "csv");
    ASSERT_TRUE(slow->StartClientModule().ok());
    ASSERT_TRUE(fast->StartClientModule().ok());
    fastStorage->StartStorageFiles();  // the slow client's writer stays held up
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 2; }));

    QuorvaneTest::TPublisher pub(broker->Port());
    // 1000 messages for slow, enough to fill its driver channel.
    for (int i = 0; i < 1000; ++i) pub.Publish("plant/slow", std::to_string(i), 1);
    ASSERT_TRUE(WaitFor([&] {
        return slow->mqttPackage->MQTTDriverChan->Len() == HCollectionBus::kQueueCapacity;
    }));
    // Sent only after slow's driver channel is full, so the arrival of these messages shows that
    // slow's blocked path does not hold up fast.
    for (int i = 0; i < 100; ++i) pub.Publish("plant/fast", std::to_string(i), 1);
    EXPECT_TRUE(WaitFor([&] { return CountLines(FileOf("fast")) == 100; }));
    // Nothing is written for slow yet; a file that is still missing also counts as 0 lines.
    EXPECT_EQ(CountLines(FileOf("slow")), 0);

    slowStorage->StartStorageFiles();
    // Once slow's writer starts, all 1000 messages kept back by the queues and the broker must
    // reach its file.
    EXPECT_TRUE(WaitFor([&] { return CountLines(FileOf("slow")) == 1000; }, 30s));
}

}  // namespace
