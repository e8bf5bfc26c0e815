// The built service against a real mosquitto: what is published ends up in the data files.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/recording/RecordingSupport.hpp"
#include "support/MosquittoBroker.hpp"

using namespace std::chrono_literals;
using QuorvaneTest::CountMsg;
using QuorvaneTest::CountPrefix;
using QuorvaneTest::DataFile;
using QuorvaneTest::ReadFile;
using QuorvaneTest::TBrokerOptions;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

namespace {

struct TClientConfig {
    std::string id = "", type = "", topic = "";
    bool enable = true;
    std::string user = "", password = "";
    std::string moduleName = "Furnace", moduleID = "A7", extension = "csv";
    int port = 0;  // 0: the broker's
};

// The service as a child process, killed at the end of the test.
class TService {
  public:
    TService(const TTempDir& dir, int brokerPort, const std::vector<TClientConfig>& clients)
        : dir_(dir.Path()) {
        std::ofstream conf(dir_ + "/config.toml");
        conf << "[CollectionEngine]\nOutputDir = \"" << dir_
             << "/data\"\nSplitSizeMB = 100\nSamplingTimeSeconds = 0\n";
        conf << "[ServerSettings]\nIPAddress = \"127.0.0.1\"\nPort = \"\"\nStaticFolderPath = \""
             << QUORVANE_SOURCE_DIR << "/web\"\npublicPath = \"\"\n";
        conf << "[Logging]\nOutput = \"" << LogPath()
             << "\"\nSplitSizeInMB = 10\nMaxBackupFiles = 1\nMaxAgeInDay = 0\n"
             << "VerboseLevel = 0\n";
        for (const auto& c : clients) {
            conf << "[Clients." << c.id << "]\nEnable = " << (c.enable ? "true" : "false")
                 << "\nModuleType = \"" << c.type
                 << "\"\nDriverType = \"MQTT\"\nBrokerIP = \"127.0.0.1\"\nBrokerPORT = \""
                 << (c.port ? c.port : brokerPort) << "\"\nUsername = \"" << c.user
                 << "\"\nPassword = \"" << c.password << "\"\nTopic = \"" << c.topic
                 << "\"\nModuleName = \"" << c.moduleName << "\"\nModuleID = \"" << c.moduleID
                 << "\"\nFileExtension = \"" << c.extension << "\"\n";
        }
    }
    ~TService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void Start() {
        const std::string bin = std::string(QUORVANE_BINARY_DIR) + "/src/quorvane";
        const std::string out = dir_ + "/quorvane.out";
        std::vector<std::string> args = {bin, dir_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    // The exit status once the process has ended by itself, or -1 after the time limit.
    int WaitExit(std::chrono::seconds limit) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::string LogPath() const { return dir_ + "/quorvane.log"; }
    std::string DataDir() const { return dir_ + "/data"; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

bool Launched(const TService& s, const std::string& client) {
    return CountMsg(s.LogPath(),
                    "The client " + client + " has been created and launched correctly") == 1;
}

TEST(Recording, GenericAndAnalyzerPayloadsReachTheirFilesByteForByte) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp, broker.Port(),
                 {{.id = "line1", .type = "GENERIC", .topic = "plant/line1"},
                  {.id = "press2", .type = "VRAX", .topic = "plant/press2"},
                  {.id = "qiv3", .type = "QIV", .topic = "plant/qiv3"},
                  {.id = "spare", .type = "GENERIC", .topic = "plant/spare", .enable = false}});
    svc.Start();
    ASSERT_TRUE(WaitFor(
        [&] { return Launched(svc, "line1") && Launched(svc, "press2") && Launched(svc, "qiv3"); },
        20s));
    ASSERT_TRUE(WaitFor(
        [&] { return CountPrefix(svc.LogPath(), "MQTT Driver successfully subscribed") == 3; }));

    const std::string binary("\x00\x01\x02\xfe\xff;end", 9);
    const std::string pretty =
        "{\n  \"timestamp\": \"2024-03-05T09:15:42.123Z\",\n  \"meta\": {\n    \"model\": "
        "\"VX-200\",\n"
        "    \"eqpSerialNumber\": \"SN0042\"\n  },\n  \"analyzers\": [ {\"o2\": 20.9} ]\n}";
    const std::string compact =
        R"({"timestamp":"2024-03-05T09:15:43.000Z","meta":{"model":"VX-200","eqpSerialNumber":"SN0042"},"extra":1})";
    const std::string otherDevice =
        R"({"timestamp":"2024-03-05T09:15:44.000Z","meta":{"model":"VX-310","eqpSerialNumber":"SN0107"}})";
    const std::string qiv =
        R"({"timestamp":"2024-03-05T09:15:45.000Z","meta":{"model":"Q1","eqpSerialNumber":"7"}})";
    {
        TPublisher pub(broker.Port());
        pub.Publish("plant/line1", binary);
        pub.Publish("plant/line1", "");
        pub.Publish("plant/line1", "plain text");
        pub.Publish("plant/press2", pretty);
        pub.Publish("plant/press2", "definitely not json");
        pub.Publish("plant/press2",
                    R"({"timestamp":"2024-03-05T09:15:46.000Z","meta":{"model":200}})");
        pub.Publish(
            "plant/press2",
            R"({"timestamp":"2024-03-05T09:15:46.000Z","meta":{"model":"..","eqpSerialNumber":"1"}})");
        pub.Publish("plant/press2", compact);
        pub.Publish("plant/press2", otherDevice);
        pub.Publish("plant/qiv3", qiv);
        pub.Publish("plant/spare", "nobody listens");
        ASSERT_TRUE(pub.Flush());
    }
    const std::string out = svc.DataDir();
    const std::string genericFile = DataFile(out, "line1", "Furnace", "A7", "csv");
    const std::string vraxFile = DataFile(out, "press2", "VX-200", "SN0042", "jsonl");
    const std::string otherFile = DataFile(out, "press2", "VX-310", "SN0107", "jsonl");
    const std::string qivFile = DataFile(out, "qiv3", "Q1", "7", "jsonl");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(genericFile) == binary + "\n\nplain text\n"; }))
        << ReadFile(genericFile);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(vraxFile) == pretty + "\n" + compact + "\n"; }))
        << ReadFile(vraxFile);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(otherFile) == otherDevice + "\n"; }));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(qivFile) == qiv + "\n"; }));

    const std::string log = svc.LogPath();
    EXPECT_EQ(CountPrefix(log, "Unmarchaling frame into structure failed : ", "error"), 1);
    EXPECT_EQ(
        CountMsg(log,
                 "The model value from JSON frame has not been find ! This frame can't be parsed !",
                 "warn"),
        1);
    EXPECT_EQ(CountPrefix(log, "The model value \"..\" from JSON frame of client press2", "warn"),
              1);
    EXPECT_FALSE(std::filesystem::exists(out + "/press2/.." + std::string("/1")));
    // A disabled client leaves its Info line and nothing else.
    EXPECT_EQ(CountMsg(log, "The client spare has not been enabled !", "info"), 1);
    int spareLines = 0;
    for (auto& m : QuorvaneTest::Messages(log))
        if (m.find("spare") != std::string::npos) ++spareLines;
    EXPECT_EQ(spareLines, 1);
    EXPECT_FALSE(std::filesystem::exists(out + "/spare"));
}

// Clients start one after the other in the order of their identifiers: the first one's broker is
// down, so the process ends before the second is reached.
TEST(Recording, BrokerThatRefusesConnectionsEndsTheProcessAfterTenPasses) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    const int closedPort = TMosquittoBroker::FreePort();  // nothing listens there
    TService svc(tmp, broker.Port(),
                 {{.id = "a_down", .type = "GENERIC", .topic = "plant/a", .port = closedPort},
                  {.id = "b_up", .type = "GENERIC", .topic = "plant/b"}});
    svc.Start();
    EXPECT_EQ(svc.WaitExit(40s), 1);
    const std::string log = svc.LogPath();
    const std::string port = std::to_string(closedPort);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(CountMsg(log,
                           "MQTT client connection attempt " + std::to_string(i) +
                               ": connect to broker 127.0.0.1:" + port + ".",
                           "info"),
                  1);
    }
    EXPECT_EQ(CountMsg(log, "MQTT client is not connected. Connecting.", "info"), 10);
    EXPECT_EQ(CountPrefix(log, "Could not connect to MQTT (", "error"), 10);
    EXPECT_EQ(
        CountMsg(log, "Max number of connection attempt reached. Giving up and aborting.", "error"),
        1);
    EXPECT_EQ(CountPrefix(log, "The client a_down has been created"), 0);
    EXPECT_EQ(CountPrefix(log, "The client b_up"), 0);
    EXPECT_EQ(ReadFile(broker.LogPath()).find("b_up"), std::string::npos);
}

TEST(Recording, BrokerRestartIsSurvivedAndRecordingResumes) {
    TTempDir tmp;
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp, broker.Port(), {{.id = "line1", .type = "GENERIC", .topic = "plant/line1"}});
    svc.Start();
    const std::string log = svc.LogPath();
    const std::string subscribed = "MQTT Driver successfully subscribed to topic : plant/line1";
    ASSERT_TRUE(
        WaitFor([&] { return Launched(svc, "line1") && CountMsg(log, subscribed) == 1; }, 20s));
    const std::string file = DataFile(svc.DataDir(), "line1", "Furnace", "A7", "csv");
    {
        TPublisher pub(broker.Port());
        pub.Publish("plant/line1", "before");
        ASSERT_TRUE(pub.Flush());
    }
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file) == "before\n"; }));

    broker.Stop();
    const std::string port = broker.PortText();
    ASSERT_TRUE(WaitFor([&] {
        return CountMsg(log,
                        "MQTT driver lost connection from server : 127.0.0.1:" + port +
                            " with client line1",
                        "warn") == 1;
    }));
    const std::string retry =
        "MQTT driver trying to reconnect to server : 127.0.0.1:" + port + " with client line1 ...";
    ASSERT_TRUE(WaitFor([&] { return CountMsg(log, retry, "warn") >= 2; }));
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitFor([&] { return CountMsg(log, subscribed) == 2; }, 12s));
    {
        TPublisher pub(broker.Port());
        pub.Publish("plant/line1", "after");
        ASSERT_TRUE(pub.Flush());
    }
    EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == "before\nafter\n"; })) << ReadFile(file);
}

TEST(Recording, PasswordBrokerGetsCredentialsOnlyWithAUserName) {
    TTempDir tmp;
    TBrokerOptions opts;
    opts.users = {{"recorder", "s3cret"}};
    opts.allowAnonymous = true;  // anonymous clients are let in; a wrong password is not
    TMosquittoBroker broker(opts);
    ASSERT_TRUE(broker.Start());
    TService svc(
        tmp, broker.Port(),
        {{.id = "auth",
          .type = "GENERIC",
          .topic = "plant/auth",
          .user = "recorder",
          .password = "s3cret"},
         // With no user name the password stays home, so the broker sees an anonymous client.
         {.id = "anon", .type = "GENERIC", .topic = "plant/anon", .password = "wrong"}});
    svc.Start();
    ASSERT_TRUE(WaitFor([&] { return Launched(svc, "auth") && Launched(svc, "anon"); }, 20s));
    EXPECT_EQ(CountPrefix(svc.LogPath(), "Could not connect"), 0);
    // p2: MQTT 3.1.1, c1: clean session, k30: keep-alive of 30 s.
    const std::string brokerLog = ReadFile(broker.LogPath());
    EXPECT_NE(brokerLog.find("as auth (p2, c1, k30, u'recorder')."), std::string::npos)
        << brokerLog;
    EXPECT_NE(brokerLog.find("as anon (p2, c1, k30)."), std::string::npos) << brokerLog;
}

}  // namespace
