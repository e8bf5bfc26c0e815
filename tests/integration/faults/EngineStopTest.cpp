// The engine in-process, stopped while a later client is still in its start-up loop: the clients
// already running are drained at once, and the late one is stopped in turn once it connects.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "WCollectionEngine/CollectionEngine.hpp"
#include "integration/faults/FaultSupport.hpp"
#include "store/store.hpp"

namespace QuorvaneFaults {
namespace {

using QuorvaneTest::CountMsg;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;

// Builds an enabled MQTT client on the local broker at port, subscribed to "plant/<id>"; for id
// "alive" that is "plant/alive", the topic the publisher below writes to.
WConfigLoader::TParameters Client(const std::string& id, int port) {
    WConfigLoader::TParameters p;
    p.Enable = true;
    p.ModuleType = "GENERIC";
    p.DriverType = "MQTT";
    p.ClientID = id;
    p.BrokerIP = "127.0.0.1";
    p.BrokerPORT = std::to_string(port);
    p.Topic = "plant/" + id;
    p.ModuleName = "Furnace";
    p.ModuleID = "A7";
    p.FileExtension = "csv";
    return p;
}

// The late client's port is held by a TSilentListener, so its first connection attempt hangs. Stop
// is called from another thread while that attempt hangs and must return within 20 s. Only then is
// the real broker started on that port, so that StartEngine can return.
TEST(EngineStop, StopDuringALaterClientsStartDrainsTheRunningOnes) {
    TTempDir tmp;
    const std::string logPath = tmp.Path() + "/quorvane.log";
    // The descriptor is handed to NewLogger and closed only after both threads have been joined.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    WLogger::TLogger logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
    logger.InitLogger(0);

    // Only live is started now; late is constructed here so that its port is known, and it starts
    // only after the silent listener has let go of that port.
    TMosquittoBroker live, late;
    ASSERT_TRUE(live.Start());
    // The late client's broker port first takes connections and never answers.
    auto silent = std::make_unique<TSilentListener>(late.Port());
    ASSERT_TRUE(silent->Ok());
    WConfigLoader::TConfigLoader config;
    config.CollectionEngine.OutputDir = tmp.Path() + "/data";
    config.CollectionEngine.SplitSizeMB = 100;
    config.Clients["alive"] = Client("alive", live.Port());
    config.Clients["stuck"] = Client("stuck", late.Port());

    auto engine = WCollectionEngine::NewCollectionEngine(config, logger);
    std::atomic<bool> engineDone{false};
    // The init-capture gives the thread its own copy of engine; engineDone turns true only once
    // StartEngine has returned.
    std::thread engineThread([&, e = engine] {
        e->StartEngine();
        engineDone = true;
    });
    // Exactly one "attempt 0" record for the late port means the stuck client is inside its
    // start-up loop, hanging on the silent listener.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Launched(logPath, "alive") &&
                   CountMsg(logPath,
                            "MQTT client connection attempt 0: connect to broker "
                            "127.0.0.1:" +
                                late.PortText() + ".") == 1;
        },
        20s));

    // store::Store is process-wide, so the checks below work on differences from these values.
    const int64_t receivedBefore = store::Store.DataReceived();
    const int64_t writtenBefore = store::Store.DataWritten();
    {
        TPublisher pub(live.Port());
        // Sends payloads numbered 0 to 499, each 16 bytes, made by SeqPayload. Flush waits for the
        // broker's acknowledgements, so every payload has reached the broker before Stop is
        // called.
        for (int i = 0; i < 500; ++i) pub.Publish("plant/alive", SeqPayload(i, 16));
        ASSERT_TRUE(pub.Flush());
    }
    std::atomic<bool> stopped{false};
    // Stop runs on its own thread so that, if it blocks on the late client, the test can still
    // free the port and join.
    std::thread stopper([&] {
        engine->Stop();
        stopped = true;
    });
    // Results are only recorded until both threads are joined; an ASSERT returning while a
    // std::thread is still joinable would end in std::terminate.
    const bool stopReturned = WaitFor([&] { return stopped.load(); }, 20s);
    // Let the late client connect, so that the engine's task ends whatever happened above.
    silent.reset();
    ASSERT_TRUE(late.Start());
    const bool engineEnded = WaitFor([&] { return engineDone.load(); }, 30s);
    stopper.join();
    engineThread.join();
    ASSERT_TRUE(stopReturned) << "Stop waited for the start-up loop of the late client";
    EXPECT_TRUE(engineEnded);

    const int64_t received = store::Store.DataReceived() - receivedBefore;
    EXPECT_GT(received, 0);
    EXPECT_EQ(store::Store.DataWritten() - writtenBefore, received);
    // Census counts every line in the output directory, malformed ones included, so this equality
    // rules out both lost and extra lines.
    EXPECT_EQ(Census(config.CollectionEngine.OutputDir, 16).lines, received);
    ::close(devNull);
}

}  // namespace
}  // namespace QuorvaneFaults
