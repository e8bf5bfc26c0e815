#pragma once

// Helpers shared by the recording tests: reading the JSON log, polling with a deadline, and a
// small libmosquitto publisher that waits for every acknowledgement.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

namespace QuorvaneTest {

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct TLogLine {
    std::string level;
    std::string msg;
};

// Reads the records of a JSON log file; extra keys are ignored. A line that is not valid JSON
// still yields its "msg" text when one can be cut out.
inline std::vector<TLogLine> ReadLog(const std::string& path) {
    std::vector<TLogLine> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("msg")) {
            out.push_back({j.value("level", ""), j["msg"].get<std::string>()});
            continue;
        }
        auto m = line.find("\"msg\":\"");
        auto l = line.find("\"level\":\"");
        if (m == std::string::npos) continue;
        TLogLine rec;
        if (l != std::string::npos) rec.level = line.substr(l + 9, line.find('"', l + 9) - (l + 9));
        auto end = line.rfind("\"}");
        rec.msg = line.substr(
            m + 7, end == std::string::npos || end < m + 7 ? std::string::npos : end - (m + 7));
        out.push_back(rec);
    }
    return out;
}

inline std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> out;
    for (auto& l : ReadLog(path)) out.push_back(l.msg);
    return out;
}

inline int CountMsg(const std::string& path, const std::string& msg,
                    const std::string& level = "") {
    int n = 0;
    for (auto& l : ReadLog(path))
        if (l.msg == msg && (level.empty() || l.level == level)) ++n;
    return n;
}

inline int CountPrefix(const std::string& path, const std::string& prefix,
                       const std::string& level = "") {
    int n = 0;
    for (auto& l : ReadLog(path))
        if (l.msg.rfind(prefix, 0) == 0 && (level.empty() || l.level == level)) ++n;
    return n;
}

// Today's local date in the strftime format fmt.
inline std::string Today(const char* fmt) {
    time_t now = ::time(nullptr);
    tm t{};
    ::localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &t);
    return buf;
}

// Today's first data file of device name/id for a client, under the output directory out.
inline std::string DataFile(const std::string& out, const std::string& client,
                            const std::string& name, const std::string& id,
                            const std::string& ext) {
    return out + "/" + client + "/" + name + "/" + id + "/" + Today("%Y/%m/%d") + "/" +
           Today("%Y_%m_%d") + "_" + name + "_" + id + "_Part_1." + ext;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary directory removed with its contents at the end of the test.
class TTempDir {
  public:
    TTempDir() {
        char tmpl[] = "/tmp/quorvane-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Publishes with libmosquitto and waits for the broker's acknowledgements (QoS 1 and 2).
class TPublisher {
  public:
    explicit TPublisher(int port, const std::string& id = "") {
        static std::once_flag init;
        std::call_once(init, [] { mosquitto_lib_init(); });
        mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
        if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq_, 0);
        mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* obj, int) {
            auto* self = static_cast<TPublisher*>(obj);
            {
                std::lock_guard lock(self->mu_);
                ++self->acked_;
            }
            self->cv_.notify_all();
        });
        if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("publisher cannot connect");
        mosquitto_loop_start(mosq_);
    }
    ~TPublisher() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    void Publish(const std::string& topic, const std::string& payload, int qos = 1) {
        {
            std::lock_guard lock(mu_);
            ++sent_;
        }
        int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
    }

    // Every message handed to the broker (for QoS 0: written to the socket).
    bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return acked_ >= sent_; });
    }

  private:
    mosquitto* mosq_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    long sent_ = 0;
    long acked_ = 0;
};

}  // namespace QuorvaneTest
