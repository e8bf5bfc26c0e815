#pragma once

// What the fault tests share: the built service as a child process with its own standard output
// and standard error, a publisher that keeps a numbered flow going across broker restarts, and
// readers for the data files, the metrics and the final log record.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/recording/RecordingSupport.hpp"
#include "support/HttpClient.hpp"
#include "support/MosquittoBroker.hpp"

namespace QuorvaneFaults {

using namespace std::chrono_literals;
using QuorvaneTest::TTempDir;
using QuorvaneTest::WaitFor;

struct TClient {
    std::string id = "";
    std::string type = "GENERIC";
    std::string topic = "";
    int port = 0;
    std::string moduleName = "Furnace";
    std::string moduleID = "A7";
    std::string extension = "csv";
};

struct TServiceOptions {
    std::vector<TClient> clients = {};
    std::string outputDir = "";  // empty: <dir>/data
    std::string logOutput = "";  // empty: <dir>/quorvane.log
    int verboseLevel = 0;
    int splitSizeMB = 100;
    int httpPort = 0;  // 0: a free one
};

// The built service, started on a configuration written into a temporary directory; killed at
// the end of the test if it is still running.
class TService {
  public:
    TService(const TTempDir& dir, TServiceOptions opts) : dir_(dir.Path()), opts_(std::move(opts)) {
        if (opts_.outputDir.empty()) opts_.outputDir = dir_ + "/data";
        if (opts_.logOutput.empty()) opts_.logOutput = dir_ + "/quorvane.log";
        if (opts_.httpPort == 0) opts_.httpPort = QuorvaneTest::TMosquittoBroker::FreePort();
        std::ofstream conf(dir_ + "/config.toml");
        conf << "[CollectionEngine]\nOutputDir = \"" << opts_.outputDir
             << "\"\nSplitSizeMB = " << opts_.splitSizeMB << "\nSamplingTimeSeconds = 0\n";
        conf << "[ServerSettings]\nIPAddress = \"127.0.0.1\"\nPort = \"" << opts_.httpPort
             << "\"\nStaticFolderPath = \"" << QUORVANE_SOURCE_DIR << "/web\"\npublicPath = \"\"\n";
        conf << "[Logging]\nOutput = \"" << opts_.logOutput
             << "\"\nSplitSizeInMB = 500\nMaxBackupFiles = 0\nMaxAgeInDay = 0\nVerboseLevel = "
             << opts_.verboseLevel << "\n";
        for (const auto& c : opts_.clients) {
            conf << "[Clients." << c.id << "]\nEnable = true\nModuleType = \"" << c.type
                 << "\"\nDriverType = \"MQTT\"\nBrokerIP = \"127.0.0.1\"\nBrokerPORT = \"" << c.port
                 << "\"\nTopic = \"" << c.topic << "\"\nModuleName = \"" << c.moduleName
                 << "\"\nModuleID = \"" << c.moduleID << "\"\nFileExtension = \"" << c.extension
                 << "\"\n";
        }
    }
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;
    ~TService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // With configDir empty the service reads the configuration written above.
    void Start(const std::string& configDir = "") {
        const std::string bin = std::string(QUORVANE_BINARY_DIR) + "/src/quorvane";
        std::vector<std::string> args = {bin, configDir.empty() ? dir_ : configDir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = StdoutPath(), err = StderrPath();
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    void Signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    bool Alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    // The exit status (128 + signal when killed by one), or -1 if still running after limit.
    int WaitExit(std::chrono::milliseconds limit) {
        WaitFor([&] { return !Alive(); }, limit);
        return Alive() ? -1 : exitStatus_;
    }

    // Signals the service and waits for it to end; its exit status, or -1.
    int Stop(int sig = SIGTERM, std::chrono::milliseconds limit = 60s) {
        Signal(sig);
        return WaitExit(limit);
    }

    const std::string& LogPath() const { return opts_.logOutput; }
    const std::string& DataDir() const { return opts_.outputDir; }
    std::string StdoutPath() const { return dir_ + "/quorvane.out"; }
    std::string StderrPath() const { return dir_ + "/quorvane.err"; }
    int HttpPort() const { return opts_.httpPort; }

  private:
    std::string dir_;
    TServiceOptions opts_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

inline bool Launched(const std::string& log, const std::string& client) {
    return QuorvaneTest::CountMsg(
               log, "The client " + client + " has been created and launched correctly") == 1;
}

inline int Subscribed(const std::string& log, const std::string& topic) {
    return QuorvaneTest::CountMsg(log, "MQTT Driver successfully subscribed to topic : " + topic);
}

// Waits until the service has launched client and subscribed once to its topic "plant/<client>".
inline bool Recording(const TService& svc, const std::string& client) {
    const std::string log = svc.LogPath();
    return WaitFor(
        [&] { return Launched(log, client) && Subscribed(log, "plant/" + client) == 1; }, 20s);
}

// The counts of the last record the service writes on an orderly stop.
struct TStopCounts {
    long received = -1, written = -1, refused = -1;
};

inline std::optional<TStopCounts> StopCounts(const std::string& log) {
    std::optional<TStopCounts> out;
    for (const auto& m : QuorvaneTest::Messages(log)) {
        TStopCounts c;
        if (std::sscanf(m.c_str(),
                        "Quorvane stopped: %ld messages received, %ld lines written, %ld frames "
                        "refused or skipped.",
                        &c.received, &c.written, &c.refused) == 3)
            out = c;
    }
    return out;
}

// A listening socket that never accepts: connections are made by the kernel and then hang, as
// with a broker host that has stopped answering.
class TSilentListener {
  public:
    explicit TSilentListener(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~TSilentListener() { ::close(fd_); }
    bool Ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

// The two collection counters of /metrics, summed over their series; nullopt if unreachable.
struct TMetricCounts {
    double received = 0, written = 0;
};

inline std::optional<TMetricCounts> Metrics(int port) {
    try {
        TestSupport::THttpClient http("127.0.0.1", static_cast<uint16_t>(port), 5s);
        auto resp = http.Get("/metrics");
        if (resp.status != 200) return std::nullopt;
        TMetricCounts c;
        std::istringstream in(resp.body);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const auto sp = line.rfind(' ');
            if (sp == std::string::npos) continue;
            const double v = std::stod(line.substr(sp + 1));
            if (line.rfind("quorvane_mqtt_message_received_total", 0) == 0) c.received += v;
            if (line.rfind("quorvane_data_written_total", 0) == 0) c.written += v;
        }
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every line of every regular file under dir; torn is set when a file does not end with a line
// feed (a line cut short by a failed write).
struct TDataLines {
    std::vector<std::string> lines;
    std::vector<std::string> tornFiles;
    long files = 0;
};

inline TDataLines ReadDataLines(const std::string& dir) {
    TDataLines out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string text = QuorvaneTest::ReadFile(it->path().string());
        ++out.files;
        if (text.empty()) continue;
        if (text.back() != '\n') out.tornFiles.push_back(it->path().string());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            out.lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    return out;
}

// Numbered payloads: "seq=<n>;" then padding up to size bytes.
inline std::string SeqPayload(long seq, std::size_t size) {
    std::string p = "seq=" + std::to_string(seq) + ";";
    if (p.size() < size) p.resize(size, 'x');
    return p;
}

// The number of a payload made by SeqPayload with this size, or -1 for any other line.
inline long SeqOf(const std::string& line, std::size_t size) {
    if (line.rfind("seq=", 0) != 0) return -1;
    const auto semi = line.find(';');
    if (semi == std::string::npos || semi == 4 || semi > 16) return -1;
    for (std::size_t i = 4; i < semi; ++i)
        if (line[i] < '0' || line[i] > '9') return -1;
    const long seq = std::stol(line.substr(4, semi - 4));
    return line == SeqPayload(seq, size) ? seq : -1;
}

// What the data files say about a numbered flow.
struct TSeqCensus {
    long lines = 0, malformed = 0, duplicates = 0;
    long maxSeq = -1;
    std::set<long> seen;
};

inline TSeqCensus Census(const std::string& dir, std::size_t size) {
    TSeqCensus c;
    for (const auto& line : ReadDataLines(dir).lines) {
        ++c.lines;
        const long seq = SeqOf(line, size);
        if (seq < 0) {
            ++c.malformed;
            continue;
        }
        if (!c.seen.insert(seq).second) ++c.duplicates;
        c.maxSeq = std::max(c.maxSeq, seq);
    }
    return c;
}

// Publishes numbered payloads on one topic at a steady pace, QoS 1, until stopped. Each broker
// life gets a fresh client, and whatever it had not handed over dies with it: the publisher
// never resends, so a payload that shows up twice in a data file was doubled downstream.
class TFlow {
  public:
    TFlow(int port, std::string topic, std::size_t size = 64, std::chrono::microseconds pace = 5ms)
        : port_(port), topic_(std::move(topic)), size_(size), pace_(pace) {
        static std::once_flag init;
        std::call_once(init, [] { mosquitto_lib_init(); });
        thread_ = std::thread([this] { run(); });
    }
    TFlow(const TFlow&) = delete;
    TFlow& operator=(const TFlow&) = delete;
    ~TFlow() { Stop(); }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // The number the next payload will carry.
    long Next() const { return next_; }
    long Published() const { return next_; }
    long Acked() const {
        std::lock_guard lock(mu_);
        return static_cast<long>(acked_.size());
    }
    std::set<long> AckedSeqs() const {
        std::lock_guard lock(mu_);
        return acked_;
    }
    // The highest number the broker acknowledged, or -1.
    long LastAcked() const {
        std::lock_guard lock(mu_);
        return acked_.empty() ? -1 : *acked_.rbegin();
    }
    std::size_t Size() const { return size_; }

  private:
    struct TLife {
        explicit TLife(TFlow* f) : flow(f) {}
        TFlow* flow;
        std::atomic<bool> connected{true};
        std::mutex mu;
        std::map<int, long> pending;  // message id -> number
    };

    void run() {
        while (!stop_) {
            TLife life(this);
            mosquitto* m = mosquitto_new(nullptr, true, &life);
            mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            mosquitto_max_inflight_messages_set(m, 0);
            mosquitto_disconnect_callback_set(
                m, [](mosquitto*, void* obj, int) { static_cast<TLife*>(obj)->connected = false; });
            mosquitto_publish_callback_set(m, [](mosquitto*, void* obj, int mid) {
                auto* life = static_cast<TLife*>(obj);
                long seq = -1;
                {
                    std::lock_guard lock(life->mu);
                    auto it = life->pending.find(mid);
                    if (it == life->pending.end()) return;
                    seq = it->second;
                    life->pending.erase(it);
                }
                std::lock_guard lock(life->flow->mu_);
                life->flow->acked_.insert(seq);
            });
            if (mosquitto_connect(m, "127.0.0.1", port_, 30) == MOSQ_ERR_SUCCESS &&
                mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS) {
                while (!stop_ && life.connected) {
                    const long seq = next_;
                    const std::string payload = SeqPayload(seq, size_);
                    int mid = 0;
                    int rc;
                    {
                        // Held so that the acknowledgement cannot come before the id is known.
                        std::lock_guard lock(life.mu);
                        rc = mosquitto_publish(m, &mid, topic_.c_str(),
                                               static_cast<int>(payload.size()), payload.data(), 1,
                                               false);
                        if (rc == MOSQ_ERR_SUCCESS) life.pending[mid] = seq;
                    }
                    if (rc != MOSQ_ERR_SUCCESS) break;
                    ++next_;
                    std::this_thread::sleep_for(pace_);
                }
                // On a stop, lets the last acknowledgements in before this client goes.
                const auto deadline = std::chrono::steady_clock::now() + 2s;
                while (stop_ && life.connected && std::chrono::steady_clock::now() < deadline) {
                    {
                        std::lock_guard lock(life.mu);
                        if (life.pending.empty()) break;
                    }
                    std::this_thread::sleep_for(10ms);
                }
                mosquitto_disconnect(m);
                mosquitto_loop_stop(m, true);
            } else {
                std::this_thread::sleep_for(20ms);
            }
            mosquitto_destroy(m);
        }
    }

    int port_;
    std::string topic_;
    std::size_t size_;
    std::chrono::microseconds pace_;
    std::atomic<bool> stop_{false};
    std::atomic<long> next_{0};
    mutable std::mutex mu_;
    std::set<long> acked_;
    std::thread thread_;
};

}  // namespace QuorvaneFaults
