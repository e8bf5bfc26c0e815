// quorvane-publisher: publishes test traffic to an MQTT broker, for benchmarks and the demo.
//
//   quorvane-publisher [--host H] [--port P] [--topic T] [--topics N] [--count N] [--size B]
//                      [--qos Q] [--rate R] [--inflight W] [--format generic|vrax] [--id ID]
//   quorvane-publisher --demo [--host H] [--port P] [--vrax-topic T] [--generic-topic T]
//
// Bench mode publishes --count messages of --size bytes, spread round-robin over --topics topics
// (T/0 .. T/N-1 when N > 1), keeps at most --inflight messages unacknowledged (QoS 1/2) or
// unwritten (QoS 0), optionally paced to --rate messages per second, and prints the figures
// once the broker has taken them all. Demo mode runs until killed.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mosquitto.h>

namespace {

struct TOptions {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string topic = "quorvane/bench";
    int topics = 1;
    long count = 1000;
    size_t size = 200;
    int qos = 0;
    double rate = 0;
    int inflight = 1000;
    std::string format = "generic";
    std::string id;
    bool demo = false;
    std::string vraxTopic = "quorvane/demo/press2";
    std::string genericTopic = "quorvane/demo/line1";
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "quorvane-publisher: %s\n", why);
    std::fprintf(
        stderr,
        "usage: quorvane-publisher [--host H] [--port P] [--topic T] [--topics N] [--count N] "
        "[--size B] [--qos 0|1|2] [--rate MSG_PER_S] [--inflight W] [--format generic|vrax] [--id "
        "ID]\n"
        "       quorvane-publisher --demo [--host H] [--port P] [--vrax-topic T] [--generic-topic "
        "T]\n");
    std::exit(2);
}

TOptions parse(int argc, char** argv) {
    TOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--host")
            o.host = next();
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--topic")
            o.topic = next();
        else if (a == "--topics")
            o.topics = std::max(1, std::atoi(next().c_str()));
        else if (a == "--count")
            o.count = std::atol(next().c_str());
        else if (a == "--size")
            o.size = static_cast<size_t>(std::atol(next().c_str()));
        else if (a == "--qos")
            o.qos = std::atoi(next().c_str());
        else if (a == "--rate")
            o.rate = std::atof(next().c_str());
        else if (a == "--inflight")
            o.inflight = std::max(1, std::atoi(next().c_str()));
        else if (a == "--format")
            o.format = next();
        else if (a == "--id")
            o.id = next();
        else if (a == "--demo")
            o.demo = true;
        else if (a == "--vrax-topic")
            o.vraxTopic = next();
        else if (a == "--generic-topic")
            o.genericTopic = next();
        else if (a == "-h" || a == "--help")
            usage("help");
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.qos < 0 || o.qos > 2) usage("--qos must be 0, 1 or 2");
    if (o.format != "generic" && o.format != "vrax") usage("--format must be generic or vrax");
    return o;
}

std::string utcStamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
}

// A VRAX frame of exactly `size` bytes when that is more than the bare frame: the analyzer entry
// carries the padding. Size 0 gives the bare frame.
std::string vraxFrame(const std::string& model, const std::string& serial, double value,
                      size_t size) {
    std::string frame = fmt::format(
        R"({{"timestamp":"{}","meta":{{"model":"{}","eqpSerialNumber":"{}"}},"analyzers":[{{"name":"pressure","unit":"hPa","value":{:.1f}}}]}})",
        utcStamp(), model, serial, value);
    constexpr std::string_view kPad = R"(,"pad":"")";
    if (size < frame.size() + kPad.size()) return frame;
    std::string padding =
        R"(,"pad":")" + std::string(size - frame.size() - kPad.size(), 'x') + "\"";
    frame.insert(frame.size() - 3, padding);
    return frame;
}

std::string genericPayload(long seq, size_t size) {
    std::string p = fmt::format("{:010};", seq);
    if (p.size() < size) p.append(size - p.size(), 'g');
    return p;
}

// One thread does everything: publishing writes straight to the socket, and the client's loop
// runs between messages to read acknowledgements, which avoids a thread hand-off per message.
class TClient {
  public:
    TClient(const TOptions& o, int window) : window_(window) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(o.id.empty() ? nullptr : o.id.c_str(), true, this);
        if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(window));
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_publish_callback_set(
            mosq_, [](mosquitto*, void* obj, int) { ++static_cast<TClient*>(obj)->done_; });
        int rc = mosquitto_connect(mosq_, o.host.c_str(), o.port, 30);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(
                fmt::format("cannot connect to {}:{}: {}", o.host, o.port,
                            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
        }
    }
    ~TClient() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop(mosq_, 100, 1);
        mosquitto_destroy(mosq_);
    }

    void Publish(const std::string& topic, const std::string& payload, int qos) {
        while (sent_ - done_ >= window_) loop(10);
        ++sent_;
        int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, false);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
        // A full socket buffer: wait until it drains instead of retrying with every message.
        while (mosquitto_want_write(mosq_)) loop(10);
        if (sent_ % 32 == 0) loop(0);
    }

    void Drain() {
        while (done_ < sent_) loop(10);
    }

    // Runs the client's loop for about `ms` milliseconds (keep-alive included).
    void Idle(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) loop(50);
    }

  private:
    void loop(int timeoutMs) {
        int rc = mosquitto_loop(mosq_, timeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS && mosquitto_reconnect(mosq_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(std::string("connection lost: ") + mosquitto_strerror(rc));
        }
    }

    mosquitto* mosq_ = nullptr;
    long window_;
    long sent_ = 0;
    long done_ = 0;
};

int runBench(const TOptions& o) {
    TClient client(o, o.inflight);
    std::vector<std::string> topics;
    for (int i = 0; i < o.topics; ++i)
        topics.push_back(o.topics == 1 ? o.topic : fmt::format("{}/{}", o.topic, i));
    const std::string vrax = vraxFrame("VX-200", "SN0042", 1013.2, o.size);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < o.count; ++i) {
        if (o.rate > 0) {
            auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / o.rate));
            std::this_thread::sleep_until(due);
        }
        const std::string& topic = topics[static_cast<size_t>(i) % topics.size()];
        if (o.format == "vrax") {
            client.Publish(topic, vrax, o.qos);
        } else {
            client.Publish(topic, genericPayload(i, o.size), o.qos);
        }
    }
    client.Drain();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "published %ld messages of %zu bytes at QoS %d on %d topic(s) in %.3f s: %.0f msg/s\n",
        o.count, o.size, o.qos, o.topics, secs,
        secs > 0 ? static_cast<double>(o.count) / secs : 0.0);
    return 0;
}

// Two analyzers on one topic, a frame every half second in turn; a generic line every second.
[[noreturn]] void runDemo(const TOptions& o) {
    TClient client(o, 100);
    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> pressure(800, 1200), temperature(20, 50);
    for (long tick = 0;; ++tick) {
        const bool first = tick % 2 == 0;
        client.Publish(
            o.vraxTopic,
            vraxFrame(first ? "VX-310" : "VX-200", first ? "SN0107" : "SN0042", pressure(rng), 0),
            1);
        if (first)
            client.Publish(o.genericTopic,
                           fmt::format("{};temperature;{:.1f}", utcStamp(), temperature(rng)), 1);
        client.Idle(500);
    }
}

}  // namespace

int main(int argc, char** argv) {
    TOptions o = parse(argc, argv);
    try {
        if (o.demo) runDemo(o);
        return runBench(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-publisher: %s\n", e.what());
        return 1;
    }
}
