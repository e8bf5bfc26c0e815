// The built service while its brokers die: it reconnects, never doubles a line, and one client's
// lost broker holds back no other client.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "integration/faults/FaultSupport.hpp"

namespace QuorvaneFaults {
namespace {

using QuorvaneTest::CountMsg;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;

// Waits until the data files hold a payload numbered from or after seq.
bool RecordsFrom(const TService& svc, long seq, std::size_t size) {
    return WaitFor([&] { return Census(svc.DataDir(), size).maxSeq >= seq; });
}

TEST(BrokerFaults, KilledAndRestartedFiveTimesWhileMessagesFlow) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp,
                 {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}}});
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(Recording(svc, "line1"));

    TFlow flow(broker.Port(), "plant/line1");
    // Each broker life records a stretch of the flow before it is killed.
    constexpr long kStretch = 50;
    ASSERT_TRUE(RecordsFrom(svc, kStretch, flow.Size()));
    double slowestReturn = 0;
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("broker life " + std::to_string(round));
        broker.Kill();
        // Down for a while that differs from one round to the next, as outages do.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * round));
        ASSERT_TRUE(svc.Alive());
        ASSERT_TRUE(broker.Start());
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitFor([&] { return Subscribed(log, "plant/line1") == round + 1; }, 10s))
            << "no reconnection within 10 s of the broker's return";
        slowestReturn = std::max(
            slowestReturn,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
        const long after = flow.Next();
        EXPECT_TRUE(RecordsFrom(svc, after + kStretch, flow.Size()))
            << "nothing recorded since the broker came back";
    }
    flow.Stop();
    // The last acknowledged payload of the last broker life reaches the disk.
    ASSERT_GE(flow.LastAcked(), 0);
    ASSERT_TRUE(RecordsFrom(svc, flow.LastAcked(), flow.Size()));

    ASSERT_EQ(svc.Stop(), 0);
    const TSeqCensus census = Census(svc.DataDir(), flow.Size());
    EXPECT_EQ(census.duplicates, 0);
    EXPECT_EQ(census.malformed, 0);
    EXPECT_EQ(CountMsg(log,
                       "MQTT driver lost connection from server : 127.0.0.1:" + broker.PortText() +
                           " with client line1",
                       "warn"),
              5);
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->written, census.lines);
    EXPECT_EQ(counts->received, counts->written);  // a generic client refuses nothing

    long ackedNotRecorded = 0;
    for (long seq : flow.AckedSeqs()) ackedNotRecorded += census.seen.count(seq) == 0;
    std::printf(
        "[ figures ] broker killed 5 times: sent %ld, acknowledged by the broker %ld, received "
        "%ld, written %ld, refused %ld, duplicates %ld, acknowledged but lost while "
        "disconnected %ld, slowest return after the broker's %.1f s\n",
        flow.Published(), flow.Acked(), counts->received, counts->written, counts->refused,
        census.duplicates, ackedNotRecorded, slowestReturn);
}

struct TGoneCase {
    const char* name;
    bool silent;  // the broker's address keeps taking connections but never answers
    friend void PrintTo(const TGoneCase& c, std::ostream* os) { *os << c.name; }
};

class BrokerGoneForGood : public ::testing::TestWithParam<TGoneCase> {};

TEST_P(BrokerGoneForGood, OtherClientKeepsRecordingUndelayed) {
    TTempDir tmp;
    TMosquittoBroker lost, kept;
    ASSERT_TRUE(lost.Start());
    ASSERT_TRUE(kept.Start());
    TService svc(tmp, {.clients = {{.id = "gone", .topic = "plant/gone", .port = lost.Port()},
                                   {.id = "live", .topic = "plant/live", .port = kept.Port()}}});
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(WaitFor(
        [&] {
            return Launched(log, "gone") && Launched(log, "live") &&
                   Subscribed(log, "plant/gone") == 1 && Subscribed(log, "plant/live") == 1;
        },
        20s));

    lost.Kill();
    std::unique_ptr<TSilentListener> silent;
    if (GetParam().silent) {
        silent = std::make_unique<TSilentListener>(lost.Port());
        ASSERT_TRUE(silent->Ok());
    }
    const std::string retry =
        "MQTT driver trying to reconnect to server : 127.0.0.1:" + lost.PortText() +
        " with client gone ...";
    // A reconnection attempt is under way (and, when silent, hangs for its 30 s time-out).
    ASSERT_TRUE(WaitFor([&] { return CountMsg(log, retry, "warn") >= 1; }));

    // Each payload must be on disk well before a 30 s attempt of the other client could end.
    constexpr int kMessages = 50;
    constexpr std::size_t kSize = 32;
    TPublisher pub(kept.Port());
    double slowest = 0;
    for (int i = 0; i < kMessages; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        pub.Publish("plant/live", SeqPayload(i, kSize));
        ASSERT_TRUE(WaitFor([&] { return Census(svc.DataDir(), kSize).maxSeq >= i; }, 5s))
            << "payload " << i << " of the live client held up";
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count());
    }
    ASSERT_TRUE(svc.Alive());
    EXPECT_EQ(CountMsg(log, "Max number of connection attempt reached. Giving up and aborting."),
              0);

    ASSERT_EQ(svc.Stop(SIGTERM, 20s), 0);
    const TSeqCensus census = Census(svc.DataDir(), kSize);
    EXPECT_EQ(census.lines, kMessages);
    EXPECT_EQ(census.duplicates, 0);
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->received, kMessages);
    EXPECT_EQ(counts->written, kMessages);
    std::printf(
        "[ figures ] other broker gone (%s): sent %d, received %ld, written %ld, slowest "
        "publish-to-disk %.1f ms, reconnection attempts of the lost client %d\n",
        GetParam().name, kMessages, counts->received, counts->written, slowest,
        CountMsg(log, retry, "warn"));
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokerGoneForGood,
                         ::testing::Values(TGoneCase{"refused", false}, TGoneCase{"silent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QuorvaneFaults
