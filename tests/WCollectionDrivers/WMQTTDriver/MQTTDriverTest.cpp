/*
 * Drives the MQTT collection driver against a local Mosquitto broker and against an in-process
 * fake MQTT 3.1.1 server, checking its log lines, the per-client received counter, the store's
 * totals and the contents of its queue. Each test builds parameters with Params, creates a driver
 * through NewMQTTDriver and calls StartDriver before publishing; log assertions read back the file
 * the fixture's logger writes. The metrics registry and the store are process-wide, so every test
 * uses its own client ID, and store counts are compared against a value taken before the traffic.
 * TFakeBroker serves one client connection on its own thread, exposing the raw CONNECT body and
 * refusing chosen subscriptions.
 */
#include "WCollectionDrivers/WMQTTDriver/MQTTDriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
using QuorvaneTest::Messages;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

namespace {

// Builds an enabled GENERIC module using the MQTT driver, pointed at the loopback broker on the
// given port; credentials stay unset unless a test fills them in.
WConfigLoader::TParameters Params(const std::string& id, int port, const std::string& topic) {
    WConfigLoader::TParameters p;
    p.Enable = true;
    p.ModuleType = "GENERIC";
    p.DriverType = "MQTT";
    p.ClientID = id;
    p.BrokerIP = "127.0.0.1";
    p.BrokerPORT = std::to_string(port);
    p.Topic = topic;
    return p;
}

class MQTTDriverTest : public ::testing::Test {
  protected:
    // Each test gets a fresh log file in its own temporary directory; the /dev/null descriptor
    // handed to the logger stays open until TearDown closes it.
    void SetUp() override {
        logPath = tmp.Path() + "/quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
        logger.InitLogger(-1);
    }

    // Reads this client's series of the received-messages counter from the global registry; the
    // name, help text and label must match the driver's own registration, or the lookup would
    // reach a different family.
    uint64_t Received(const std::string& id) {
        return HMetrics::DefaultRegistry()
            .CounterVec("quorvane_mqtt_message_received_total",
                        "The number of messages received since startup.", {"clientID"})
            .WithLabelValues({id})
            .Value();
    }

    // Pops up to n messages, waiting at most 10 s for each; on a timeout it returns early with
    // fewer, so callers compare the whole vector or its size to detect loss. Receive is
    // dereferenced only after Len has reported a waiting element.
    std::vector<std::string> Drain(HCollectionBus::DriverChan& chan, size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            if (!WaitFor([&] { return chan.Len() > 0; }, 10s)) break;
            out.push_back(*chan.Receive());
        }
        return out;
    }

    void TearDown() override { ::close(devNull); }

    TTempDir tmp;
    int devNull = -1;
    std::string logPath;
    WLogger::TLogger logger;
};

TEST_F(MQTTDriverTest, StartsLogsInOrderAndQueuesPayloadsUnchanged) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto driver = WMQTTDriver::NewMQTTDriver(Params("plc1", broker.Port(), "lab/plc1"), logger);
    const int64_t receivedBefore = store::Store.DataReceived();

    ASSERT_TRUE(driver->StartDriver().ok());
    const std::string port = broker.PortText();
    const std::string onConnectInfo =
        "MQTT driver successfully connected to server : 127.0.0.1:" + port + " with client plc1";
    // Waits until the on-connect handler has logged its subscription exactly once before the log
    // is read back.
    ASSERT_TRUE(WaitFor([&] {
        return CountMsg(logPath, "MQTT Driver successfully subscribed to topic : lab/plc1") == 1;
    }));

    // The start-up loop's lines, in order; the on-connect handler's two lines may come in between.
    std::vector<std::string> loop;
    for (auto& m : Messages(logPath))
        if (m != onConnectInfo && m != "MQTT Driver successfully subscribed to topic : lab/plc1")
            loop.push_back(m);
    const std::vector<std::string> expected = {
        "MQTT client connection attempt 0: connect to broker 127.0.0.1:" + port + ".",
        "MQTT client is not connected. Connecting.",
        "MQTT client connected. Will attempt subscribe.",
        "Issuing subscribe to topic 'lab/plc1'",
        "token.Wait is now: true",
        "Successfully subcribed to 'lab/plc1",
        "Worker 'plc1' connected to MQTT 127.0.0.1:" + port,
    };
    // Exact vector equality checks both the order of the start-up loop's lines and that none is
    // repeated or missing.
    EXPECT_EQ(loop, expected);
    // The on-connect success line is filtered out of the comparison above, so its single
    // occurrence and its info level are checked here.
    EXPECT_EQ(CountMsg(logPath, onConnectInfo, "info"), 1);

    // A JSON text, an empty payload, eight bytes holding an embedded NUL and a high byte (the
    // length argument keeps the NUL), and plain text; all must come out byte for byte and in
    // publish order.
    const std::vector<std::string> payloads = {"{\"a\":1}", "",
                                               std::string("\0\x01\xff\n\r bin", 8), "text line"};
    {
        // The block destroys the publisher right after Flush succeeds; delivery is then checked
        // only on the driver's side.
        TPublisher pub(broker.Port());
        for (auto& p : payloads) pub.Publish("lab/plc1", p, 1);
        ASSERT_TRUE(pub.Flush());
    }
    // Each of the four messages must show up once in the queue, the per-client counter, the
    // store's received total and a debug log line.
    EXPECT_EQ(Drain(*driver->MQTTDriverChan, payloads.size()), payloads);
    EXPECT_EQ(Received("plc1"), payloads.size());
    EXPECT_EQ(store::Store.DataReceived() - receivedBefore, static_cast<int64_t>(payloads.size()));
    EXPECT_EQ(CountMsg(logPath, "Client plc1 : MQTT data received", "debug"),
              static_cast<int>(payloads.size()));
}

TEST_F(MQTTDriverTest, FullQueueHoldsMessagesBackWithoutLosingAny) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto driver = WMQTTDriver::NewMQTTDriver(Params("held", broker.Port(), "lab/held"), logger);
    ASSERT_TRUE(driver->StartDriver().ok());
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 1; }));

    // 400 numbered messages are more than the queue holds, so the driver must hold back instead of
    // dropping: the queue fills to capacity, the counter stops there, and draining then yields all
    // 400.
    constexpr int kCount = 400;
    TPublisher pub(broker.Port());
    for (int i = 0; i < kCount; ++i) pub.Publish("lab/held", std::to_string(i), 1);
    ASSERT_TRUE(pub.Flush());
    ASSERT_TRUE(
        WaitFor([&] { return driver->MQTTDriverChan->Len() == HCollectionBus::kQueueCapacity; }));
    // The handler is blocked on the full queue: the count stops at what was queued.
    EXPECT_EQ(Received("held"), HCollectionBus::kQueueCapacity);

    auto got = Drain(*driver->MQTTDriverChan, kCount);
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    // Comparing index by index catches both reordering and gaps.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(Received("held"), static_cast<uint64_t>(kCount));
}

TEST_F(MQTTDriverTest, HeldUpClientDoesNotDelayAnother) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto slow = WMQTTDriver::NewMQTTDriver(Params("slow", broker.Port(), "lab/slow"), logger);
    auto fast = WMQTTDriver::NewMQTTDriver(Params("fast", broker.Port(), "lab/fast"), logger);
    ASSERT_TRUE(slow->StartDriver().ok());
    ASSERT_TRUE(fast->StartDriver().ok());
    ASSERT_TRUE(
        WaitFor([&] { return CountPrefix(logPath, "MQTT Driver successfully subscribed") == 2; }));

    TPublisher pub(broker.Port());
    // 300 messages exceed what the slow queue accepts, so its handler ends up waiting on a full
    // queue while the fast client is exercised.
    for (int i = 0; i < 300; ++i) pub.Publish("lab/slow", "s", 1);
    ASSERT_TRUE(
        WaitFor([&] { return slow->MQTTDriverChan->Len() == HCollectionBus::kQueueCapacity; }));
    for (int i = 0; i < 50; ++i) pub.Publish("lab/fast", std::to_string(i), 1);
    auto got = Drain(*fast->MQTTDriverChan, 50);
    EXPECT_EQ(got.size(), 50u);
    // Nothing was drained from the slow queue, so it must still be at capacity after the fast
    // client received all 50.
    EXPECT_EQ(slow->MQTTDriverChan->Len(), HCollectionBus::kQueueCapacity);
    // One family for the process, one series per client.
    const std::string metrics = HMetrics::DefaultRegistry().Render();
    // The slow series stops at the number of messages that fit in its queue, written here as the
    // literal 128; the fast series must count all 50.
    EXPECT_NE(metrics.find("quorvane_mqtt_message_received_total{clientID=\"slow\"} 128"),
              std::string::npos);
    EXPECT_NE(metrics.find("quorvane_mqtt_message_received_total{clientID=\"fast\"} 50"),
              std::string::npos);
    size_t helps = 0;
    // Counts HELP lines for the family; at is advanced past each match so find does not return the
    // same position again. Exactly one means both clients share a single family with one series
    // each.
    for (size_t at = 0; (at = metrics.find("# HELP quorvane_mqtt_message_received_total ", at)) !=
                        std::string::npos;
         ++at)
        ++helps;
    EXPECT_EQ(helps, 1u);
    slow->MQTTDriverChan->Close();  // releases the blocked handler so the driver can stop
}

TEST_F(MQTTDriverTest, ReconnectsAfterBrokerRestartAndSubscribesAgain) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto driver = WMQTTDriver::NewMQTTDriver(Params("plc2", broker.Port(), "lab/plc2"), logger);
    ASSERT_TRUE(driver->StartDriver().ok());
    const std::string port = broker.PortText();
    const std::string subscribed = "MQTT Driver successfully subscribed to topic : lab/plc2";
    ASSERT_TRUE(WaitFor([&] { return CountMsg(logPath, subscribed) == 1; }));

    // Stopping the broker under a connected driver must yield one lost-connection warning followed
    // by repeated reconnect warnings.
    broker.Stop();
    const std::string lost =
        "MQTT driver lost connection from server : 127.0.0.1:" + port + " with client plc2";
    const std::string retry =
        "MQTT driver trying to reconnect to server : 127.0.0.1:" + port + " with client plc2 ...";
    ASSERT_TRUE(WaitFor([&] { return CountMsg(logPath, lost, "warn") == 1; }));
    // At least two retries within 5 s shows the driver keeps trying while the broker is down.
    ASSERT_TRUE(WaitFor([&] { return CountMsg(logPath, retry, "warn") >= 2; }, 5s));

    ASSERT_TRUE(broker.Start());
    // The back-off never exceeds 10 s between two attempts.
    ASSERT_TRUE(WaitFor([&] { return CountMsg(logPath, subscribed) == 2; }, 12s));
    // The connected info line appears once for the first connection and once after the restart.
    EXPECT_EQ(CountMsg(logPath,
                       "MQTT driver successfully connected to server : 127.0.0.1:" + port +
                           " with client plc2",
                       "info"),
              2);
    // Every attempt was announced before it was made.
    auto msgs = Messages(logPath);
    // std::find gives the first occurrence of each line; a missing lost line yields end, which
    // fails the comparison below.
    auto lostAt = std::find(msgs.begin(), msgs.end(), lost);
    auto retryAt = std::find(msgs.begin(), msgs.end(), retry);
    EXPECT_LT(lostAt, retryAt);

    TPublisher pub(broker.Port());
    pub.Publish("lab/plc2", "after restart", 1);
    ASSERT_TRUE(pub.Flush());
    // A message published after the restart shows the renewed subscription delivers into the same
    // queue.
    EXPECT_EQ(Drain(*driver->MQTTDriverChan, 1), std::vector<std::string>{"after restart"});
}

TEST_F(MQTTDriverTest, PasswordBrokerAcceptsConfiguredUser) {
    QuorvaneTest::TBrokerOptions opts;
    opts.users = {{"recorder", "s3cret"}};
    opts.allowAnonymous = false;
    TMosquittoBroker broker(opts);
    ASSERT_TRUE(broker.Start());
    auto p = Params("auth", broker.Port(), "lab/auth");
    p.Username = "recorder";
    p.Password = "s3cret";
    auto driver = WMQTTDriver::NewMQTTDriver(p, logger);
    ASSERT_TRUE(driver->StartDriver().ok());
    // A refused login would log a line starting with Could not connect; none may appear.
    EXPECT_EQ(CountPrefix(logPath, "Could not connect"), 0);
}

// A failed subscription counts against the same ten passes as a failed connection.
TEST_F(MQTTDriverTest, TenFailedSubscriptionsEndTheProcess) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto p = Params("badtopic", broker.Port(), "lab/#/x");  // refused before it leaves the client
    // EXPECT_EXIT runs the block in a child process that must exit with status 1; the parent then
    // reads the log file the child wrote.
    EXPECT_EXIT(
        {
            auto driver = WMQTTDriver::NewMQTTDriver(p, logger);
            (void)driver->StartDriver();
        },
        ::testing::ExitedWithCode(1), "");
    // Only one connect happens: the client stays connected and only the subscription is retried.
    EXPECT_EQ(CountMsg(logPath, "MQTT client is not connected. Connecting."), 1);
    // Each of the ten passes logs both subscription errors once, and the attempt counter runs from
    // 0 through 9 before the abort line.
    EXPECT_EQ(CountPrefix(logPath, "Could not subscribe to 'lab/#/x':  ", "error"), 10);
    EXPECT_EQ(
        CountPrefix(logPath, "Could not subscribe to topic 'lab/#/x': subscribe error: ", "error"),
        10);
    EXPECT_EQ(CountPrefix(logPath, "MQTT client connection attempt 9: "), 1);
    EXPECT_EQ(CountPrefix(logPath, "MQTT client connection attempt 10: "), 0);
    EXPECT_EQ(CountMsg(logPath, "Max number of connection attempt reached. Giving up and aborting.",
                       "error"),
              1);
}

// A minimal MQTT 3.1.1 server that records what the client sends and answers as told; it covers
// what a well-behaved broker never does (refused subscriptions, messages outside the filter).
class TFakeBroker {
  public:
    // Binds the zero-initialised address, port 0, on loopback so the system picks a free port,
    // reads it back with getsockname, and only then starts the serving thread, so Port is valid as
    // soon as the constructor returns.
    explicit TFakeBroker(int refusedQoS) : refusedQoS_(refusedQoS) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd_, 4);
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Sets stop_ and shuts down both sockets before join so a serve thread blocked in accept or
    // read wakes up; descriptors are closed only after the thread has finished with them.
    ~TFakeBroker() {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
        if (clientFd_ >= 0) ::close(clientFd_);
    }
    int Port() const { return port_; }
    // Returns a copy of the last CONNECT body under mu_, since serve stores it from its own
    // thread; it stays empty until a client has connected.
    std::string Connect() {
        std::lock_guard lock(mu_);
        return connect_;
    }
    int Subscriptions() const { return subscriptions_; }
    // Sends a QoS 0 PUBLISH, which carries no packet identifier: two-byte big-endian topic length,
    // topic, then payload. It writes to the accepted client socket, so it is meaningful only once
    // a client is connected; writeMu_ keeps it from interleaving with serve's replies.
    void Publish(const std::string& topic, const std::string& payload) {
        std::string body;
        body += static_cast<char>(topic.size() >> 8);
        body += static_cast<char>(topic.size() & 0xff);
        body += topic + payload;
        std::string pkt(1, '\x30');
        pkt += encodeLength(body.size()) + body;
        std::lock_guard lock(writeMu_);
        (void)!::write(clientFd_, pkt.data(), pkt.size());
    }

  private:
    // MQTT remaining-length encoding, seven bits per byte with the top bit marking that more
    // follows; for 200 it emits 200 % 128 = 72 with the flag set, 0xc8, then 1.
    static std::string encodeLength(size_t n) {
        std::string out;
        do {
            char b = static_cast<char>(n % 128);
            n /= 128;
            if (n > 0) b = static_cast<char>(b | 0x80);
            out += b;
        } while (n > 0);
        return out;
    }
    // Loops because read may return fewer bytes than asked; end of stream or an error returns
    // false, which makes serve return.
    bool readN(int fd, std::string& buf, size_t n) {
        buf.resize(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd, buf.data() + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Accepts a single connection; when it closes or fails the thread returns, so a reconnecting
    // client would find no server. Each packet is read as a type byte, a size decoded as the
    // reverse of encodeLength, and a body of that size.
    void serve() {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        clientFd_ = fd;
        std::string b;
        while (!stop_) {
            if (!readN(fd, b, 1)) return;
            const uint8_t type = static_cast<uint8_t>(b[0]);
            size_t len = 0, mult = 1;
            do {
                if (!readN(fd, b, 1)) return;
                len += (static_cast<uint8_t>(b[0]) & 0x7f) * mult;
                mult *= 128;
            } while (static_cast<uint8_t>(b[0]) & 0x80);
            std::string body;
            if (!readN(fd, body, len)) return;
            std::string reply;
            // The upper four bits select the packet type: CONNECT is recorded and acknowledged,
            // SUBSCRIBE gets a SUBACK, PINGREQ gets a PINGRESP, DISCONNECT ends the session, and
            // anything else is read and ignored.
            switch (type >> 4) {
                case 1: {
                    std::lock_guard lock(mu_);
                    connect_ = body;
                }
                    reply = std::string("\x20\x02\x00\x00", 4);
                    break;
                case 8: {
                    // The last body byte is the requested QoS of the last filter; the SUBACK
                    // repeats the two-byte packet identifier and grants that QoS, or answers with
                    // the failure code 0x80 when it equals refusedQoS_, which -1 never does.
                    const int qos = static_cast<uint8_t>(body.back());
                    reply = std::string("\x90\x03", 2) + body.substr(0, 2) +
                            static_cast<char>(qos == refusedQoS_ ? 0x80 : qos);
                    // Counted whether granted or refused, so tests can wait for a given number of
                    // subscribe requests.
                    ++subscriptions_;
                    break;
                }
                case 12:
                    reply = std::string("\xd0\x00", 2);
                    break;
                case 14:
                    return;
                default:
                    break;
            }
            std::lock_guard lock(writeMu_);
            if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
        }
    }

    int refusedQoS_;
    int listenFd_ = -1;
    // Atomic because serve sets it while the destructor and Publish read it from the test thread.
    std::atomic<int> clientFd_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> subscriptions_{0};
    std::mutex mu_;
    std::mutex writeMu_;
    std::string connect_;
    std::thread thread_;
};

TEST_F(MQTTDriverTest, ConnectPacketCarriesTheSettingsAndCredentialsOnlyAsConfigured) {
    struct Case {
        std::string user, pass;
        uint8_t flags;  // user name 0x80, password 0x40, clean session 0x02
        std::string tail;
    };
    // One case per combination: no credentials, a password without a user, a user alone, and both.
    const std::vector<Case> cases = {
        {"", "", 0x02, ""},
        {"", "ignored", 0x02, ""},  // a password only travels with a user name
        {"rec", "", 0x82, std::string("\x00\x03rec", 5)},
        {"rec", "pw", 0xc2, std::string("\x00\x03rec\x00\x02pw", 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user '" + c.user + "' password '" + c.pass + "'");
        // A new fake server and driver per case; the driver is declared after the fake, so at the
        // end of each pass it is destroyed first.
        TFakeBroker fake(-1);
        auto p = Params("cid", fake.Port(), "t/1");
        p.Username = c.user;
        p.Password = c.pass;
        auto driver = WMQTTDriver::NewMQTTDriver(p, logger);
        ASSERT_TRUE(driver->StartDriver().ok());
        // Expected CONNECT variable header and payload: protocol name and level, the case's flag
        // byte, the two keep-alive bytes, the length-prefixed client ID cid, then the credentials
        // tail.
        const std::string expected = std::string("\x00\x04MQTT\x04", 7) +
                                     static_cast<char>(c.flags) +
                                     std::string(
                                         "\x00\x1e\x00\x03"
                                         "cid",
                                         7) +
                                     c.tail;
        // serve stores the body before writing the CONNACK, so once StartDriver has returned ok
        // the body is already there.
        EXPECT_EQ(fake.Connect(), expected);
    }
}

TEST_F(MQTTDriverTest, RefusedOnConnectSubscriptionAndForeignTopicAreLogged) {
    TFakeBroker fake(2);  // grants the start-up loop's QoS 1, refuses the on-connect QoS 2
    auto driver = WMQTTDriver::NewMQTTDriver(Params("fk", fake.Port(), "lab/+/data"), logger);
    const uint64_t before = Received("fk");
    ASSERT_TRUE(driver->StartDriver().ok());
    // Two subscribe requests arrive, one from the start-up loop and one from the on-connect
    // handler.
    ASSERT_TRUE(WaitFor([&] { return fake.Subscriptions() == 2; }));
    ASSERT_TRUE(WaitFor([&] {
        return CountPrefix(logPath,
                           "Subscription to these Topics : lab/+/data has failed with error : ",
                           "error") == 1;
    }));
    // The refused on-connect subscription must not produce its success line.
    EXPECT_EQ(CountPrefix(logPath, "MQTT Driver successfully subscribed"), 0);

    // other/topic lies outside lab/+/data and must be dropped with an info line, while lab/7/data
    // matches the single-level wildcard and is queued.
    fake.Publish("other/topic", "stray payload");
    fake.Publish("lab/7/data", "kept");
    EXPECT_EQ(Drain(*driver->MQTTDriverChan, 1), std::vector<std::string>{"kept"});
    EXPECT_EQ(CountMsg(logPath,
                       "This message have been rejected because of retainded frames (or "
                       "reconnect): stray payload",
                       "info"),
              1);
    // Only the kept message counts toward the per-client counter, and nothing else is left in the
    // queue.
    EXPECT_EQ(Received("fk") - before, 1u);
    EXPECT_EQ(driver->MQTTDriverChan->Len(), 0u);
}

TEST_F(MQTTDriverTest, StopDisconnectsAndClosesTheQueue) {
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    auto driver = WMQTTDriver::NewMQTTDriver(Params("stopme", broker.Port(), "lab/stop"), logger);
    ASSERT_TRUE(driver->StartDriver().ok());
    {
        TPublisher pub(broker.Port());
        pub.Publish("lab/stop", "one", 1);
        ASSERT_TRUE(pub.Flush());
    }
    ASSERT_TRUE(WaitFor([&] { return driver->MQTTDriverChan->Len() == 1; }));
    // Stop closes the queue, yet an already queued message is still handed out; after it Receive
    // returns nullopt instead of blocking.
    driver->Stop();
    EXPECT_EQ(driver->MQTTDriverChan->Receive(), std::optional<std::string>("one"));
    EXPECT_EQ(driver->MQTTDriverChan->Receive(), std::nullopt);
    // A requested disconnect must not be reported as a lost connection.
    EXPECT_EQ(CountPrefix(logPath, "MQTT driver lost connection"), 0);
}

}  // namespace
