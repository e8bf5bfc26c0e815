// Stopping the built service with SIGTERM or SIGINT: whatever it counted as received is written
// or refused by the rules, a second signal ends a drain that hangs, and the idle loops of the
// failure paths end too.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/faults/FaultSupport.hpp"

namespace QuorvaneFaults {
namespace {

using QuorvaneTest::CountMsg;
using QuorvaneTest::CountPrefix;
using QuorvaneTest::DataFile;
using QuorvaneTest::ReadFile;
using QuorvaneTest::TBrokerOptions;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
namespace fs = std::filesystem;

// The kinds of analyzer frame in the flood, by what the service does with them.
enum class EKind { Valid, NotJSON, NoModel, BadStamp, EarlierStamp };

EKind KindOf(long seq) {
    switch (seq % 20) {
        case 3:
            return EKind::NotJSON;
        case 7:
            return EKind::NoModel;
        case 11:
            return EKind::BadStamp;
        case 15:
            return EKind::EarlierStamp;
        default:
            return EKind::Valid;
    }
}

// A UTC stamp of the frame layout, seq milliseconds after a fixed day.
std::string Stamp(long millis) {
    const time_t base = 1709596800;  // 2024-03-05T00:00:00Z
    const time_t secs = base + millis / 1000;
    tm t{};
    ::gmtime_r(&secs, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    return fmt::format("{}.{:03}Z", buf, millis % 1000);
}

std::string Frame(long seq) {
    const std::string pad(200, 'p');
    const std::string tail =
        R"(,"seq":)" + std::to_string(seq) + R"(,"analyzers":[{"o2":20.9}],"pad":")" + pad + "\"}";
    const std::string meta = R"("meta":{"model":"VX-200","eqpSerialNumber":"SN0042"})";
    switch (KindOf(seq)) {
        case EKind::NotJSON:
            return "not a frame " + std::to_string(seq);
        case EKind::NoModel:
            return R"({"timestamp":")" + Stamp(1000 + seq) +
                   R"(","meta":{"eqpSerialNumber":"SN0042"})" + tail;
        case EKind::BadStamp:
            return R"({"timestamp":"2024-02-30T10:00:00.000Z",)" + meta + tail;
        case EKind::EarlierStamp:
            return R"({"timestamp":")" + Stamp(seq) + R"(",)" + meta + tail;  // 1 s behind
        case EKind::Valid:
            break;
    }
    return R"({"timestamp":")" + Stamp(1000 + seq) + R"(",)" + meta + tail;
}

// A shell command run in the background; killed at the end of the test if still running.
class TChild {
  public:
    explicit TChild(const std::string& cmd) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~TChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

  private:
    pid_t pid_ = -1;
};

struct TSignalCase {
    const char* name;
    int sig;
    friend void PrintTo(const TSignalCase& c, std::ostream* os) { *os << c.name; }
};

class StopMidFlood : public ::testing::TestWithParam<TSignalCase> {};

// QoS 1 flood of analyzer frames, valid and refused ones mixed, into a writer slowed by debug
// records; the signal comes while the broker still holds most of it.
TEST_P(StopMidFlood, WrittenPlusRefusedEqualsReceived) {
    const int sig = GetParam().sig;
    TTempDir tmp;
    TBrokerOptions opts;
    opts.maxQueuedMessages = 0;  // the broker keeps the whole flood for the slow subscriber
    TMosquittoBroker broker(opts);
    ASSERT_TRUE(broker.Start());
    TService svc(tmp, {.clients = {{.id = "press2",
                                    .type = "VRAX",
                                    .topic = "plant/press2",
                                    .port = broker.Port()}},
                       .verboseLevel = -1});
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(Recording(svc, "press2"));

    // Published by another process, which is still at it when the signal comes.
    constexpr long kFlood = 20000;
    const std::string frames = tmp.Path() + "/frames.txt";
    {
        std::ofstream out(frames);
        for (long seq = 0; seq < kFlood; ++seq) out << Frame(seq) << '\n';
    }
    TChild publisher("exec mosquitto_pub -h 127.0.0.1 -p " + broker.PortText() +
                     " -q 1 -t plant/press2 -l < " + frames);
    ASSERT_TRUE(WaitFor(
        [&] {
            auto m = Metrics(svc.HttpPort());
            return m && m->received >= kFlood / 4;
        },
        30s));
    const auto before = Metrics(svc.HttpPort());
    ASSERT_TRUE(before);
    svc.Signal(sig);
    ASSERT_EQ(svc.WaitExit(60s), 0);

    EXPECT_EQ(CountPrefix(log, "Quorvane is stopping (signal " + std::to_string(sig) + ")", "info"),
              1);
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    ASSERT_LT(counts->received, kFlood) << "the flood was over before the signal";

    // Frames arrive in order on the one connection, so those received are the first ones sent.
    std::map<EKind, long> expected;
    for (long seq = 0; seq < counts->received; ++seq) ++expected[KindOf(seq)];
    const long notJSON = CountPrefix(log, "Unmarchaling frame into structure failed : ", "error");
    const long noModel = CountMsg(
        log, "The model value from JSON frame has not been find ! This frame can't be parsed !",
        "warn");
    const long badStamp = CountPrefix(
        log, "Cannot parse TimeStamp in frame, sampling time not applied for this one. Error : ",
        "error");
    const long skipped = CountPrefix(
        log, "Data skipped beacause the sampling time (0 s) has not been reached yet !", "debug");
    EXPECT_EQ(notJSON, expected[EKind::NotJSON]);
    EXPECT_EQ(noModel, expected[EKind::NoModel]);
    EXPECT_EQ(badStamp, expected[EKind::BadStamp]);
    EXPECT_EQ(skipped, expected[EKind::EarlierStamp]);

    const TDataLines data = ReadDataLines(svc.DataDir());
    long written = 0;
    for (const auto& line : data.lines) {
        const auto at = line.find(R"("seq":)");
        ASSERT_NE(at, std::string::npos) << line;
        const long seq = std::stol(line.substr(at + 6));
        EXPECT_EQ(line, Frame(seq));
        EXPECT_EQ(KindOf(seq), EKind::Valid);
        EXPECT_LT(seq, counts->received);
        ++written;
    }
    const long refused = notJSON + noModel + badStamp + skipped;
    EXPECT_EQ(written, expected[EKind::Valid]);
    EXPECT_EQ(counts->written, written);
    EXPECT_EQ(written + refused, counts->received);
    EXPECT_EQ(counts->refused, refused);
    std::printf(
        "[ figures ] %s mid-flood of %ld QoS 1 frames: received %ld, written %ld, refused or "
        "skipped %ld (at the signal: %.0f received, %.0f written)\n",
        GetParam().name, kFlood, counts->received, written, refused, before->received,
        before->written);
}

INSTANTIATE_TEST_SUITE_P(Faults, StopMidFlood,
                         ::testing::Values(TSignalCase{"SIGTERM", SIGTERM},
                                           TSignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

struct THeldDrainCase {
    const char* name;
    bool secondSignal;  // else the hold is released and the drain finishes
    friend void PrintTo(const THeldDrainCase& c, std::ostream* os) { *os << c.name; }
};

class HeldDrain : public ::testing::TestWithParam<THeldDrainCase> {};

// The data file is swapped for a named pipe, so the storage writer hangs in open() as on a dead
// network file system, and the drain cannot finish until someone reads.
TEST_P(HeldDrain, SecondSignalEndsItAtOnce) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp,
                 {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}}});
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(Recording(svc, "line1"));
    const std::string file = DataFile(svc.DataDir(), "line1", "Furnace", "A7", "csv");
    TPublisher pub(broker.Port());
    pub.Publish("plant/line1", "first");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file) == "first\n"; }));
    fs::rename(file, file + ".moved");
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    for (int i = 1; i <= 5; ++i) pub.Publish("plant/line1", "held " + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] {
        auto m = Metrics(svc.HttpPort());
        return m && m->received == 6;
    }));

    svc.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return CountPrefix(log, "Quorvane is stopping (signal 15)") == 1; }));
    ASSERT_TRUE(svc.Alive());
    if (GetParam().secondSignal) {
        svc.Signal(SIGTERM);
        EXPECT_EQ(svc.WaitExit(10s), 128 + SIGTERM);
        EXPECT_FALSE(StopCounts(log));
        return;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string piped;
    char buf[256];
    const bool ended = WaitFor(
        [&] {
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) piped.append(buf, n);
            return !svc.Alive();
        },
        20s);
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_EQ(svc.WaitExit(1s), 0);
    EXPECT_EQ(piped, "held 1\nheld 2\nheld 3\nheld 4\nheld 5\n");
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->received, 6);
    EXPECT_EQ(counts->written, 6);
}

INSTANTIATE_TEST_SUITE_P(Faults, HeldDrain,
                         ::testing::Values(THeldDrainCase{"SecondSignal", true},
                                           THeldDrainCase{"Released", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CleanStop, IdleAfterAFailedConfigurationEndsOnSignal) {
    TTempDir tmp;
    TService svc(tmp, {});
    const std::string empty = tmp.Path() + "/empty";
    fs::create_directory(empty);
    svc.Start(empty);
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(svc.StdoutPath()).find("Error code : ") != std::string::npos; }));
    ASSERT_TRUE(svc.Alive());
    EXPECT_NE(svc.Stop(SIGTERM, 10s), -1);
}

// A port taken by someone else: the server logs its failure and idles while recording goes on.
TEST(CleanStop, IdleAfterAServerFailureStopsCleanly) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp, {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}},
                       .httpPort = broker.Port()});  // taken by the broker
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(Recording(svc, "line1"));
    {
        TPublisher pub(broker.Port());
        pub.Publish("plant/line1", SeqPayload(0, 16));
        ASSERT_TRUE(pub.Flush());
    }
    ASSERT_TRUE(WaitFor([&] { return Census(svc.DataDir(), 16).lines == 1; }));
    EXPECT_TRUE(WaitFor([&] {
        return CountPrefix(log,
                           "listen tcp 127.0.0.1:" + broker.PortText() + ": bind: ", "error") == 1;
    }));
    ASSERT_EQ(svc.Stop(SIGINT, 20s), 0);
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->received, 1);
    EXPECT_EQ(counts->written, 1);
}

// The engine sits in a later client's start-up loop (a broker that takes the connection and
// never answers holds each of its ten attempts for 30 s) while an earlier client records.
TEST(CleanStop, SignalWhileAnotherClientIsStillConnecting) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    const int silentPort = TMosquittoBroker::FreePort();
    TSilentListener silent(silentPort);
    ASSERT_TRUE(silent.Ok());
    TService svc(tmp, {.clients = {{.id = "alive", .topic = "plant/alive", .port = broker.Port()},
                                   {.id = "stuck", .topic = "plant/stuck", .port = silentPort}}});
    svc.Start();
    const std::string log = svc.LogPath();
    ASSERT_TRUE(WaitFor(
        [&] {
            return Launched(log, "alive") && Subscribed(log, "plant/alive") == 1 &&
                   CountMsg(log, "MQTT client connection attempt 0: connect to broker 127.0.0.1:" +
                                     std::to_string(silentPort) + ".") == 1;
        },
        20s));
    {
        TPublisher pub(broker.Port());
        for (int i = 0; i < 10; ++i) pub.Publish("plant/alive", SeqPayload(i, 16));
        ASSERT_TRUE(pub.Flush());
    }
    ASSERT_TRUE(WaitFor([&] { return Census(svc.DataDir(), 16).lines == 10; }));

    EXPECT_EQ(svc.Stop(SIGTERM, 20s), 0);
    const auto counts = StopCounts(log);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->received, 10);
    EXPECT_EQ(counts->written, 10);
}

}  // namespace
}  // namespace QuorvaneFaults
