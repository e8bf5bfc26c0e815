#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "HCollectionBus/CollectionBus.hpp"
#include "HError/Error.hpp"
#include "HMetrics/Metrics.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"

struct mosquitto;
struct mosquitto_message;

namespace WMQTTDriver {

// The handle of one asynchronous request (a connection or a subscription): the holder waits
// until it completes, then asks for its error, absent on success.
class TToken {
  public:
    // Blocks until the request has completed; always true then.
    bool Wait();
    std::optional<HError::TError> Error() const;
    bool Done() const;

    // First completion wins; later ones are ignored.
    void Complete(std::optional<HError::TError> err = std::nullopt);

  private:
    mutable std::mutex mu_;
    std::condition_variable done_;
    bool completed_ = false;
    std::optional<HError::TError> err_;
};

// One enabled client's connection to its broker. Owns one network thread that runs the MQTT
// client's loop, so a handler held up by a full queue holds back this client only.
class TMQTTDriver {
  public:
    TMQTTDriver(WConfigLoader::TParameters params, WLogger::TLogger log);
    ~TMQTTDriver();
    TMQTTDriver(const TMQTTDriver&) = delete;
    TMQTTDriver& operator=(const TMQTTDriver&) = delete;

    // Returns once connected and subscribed; ends the process with status 1 after ten failed
    // passes.
    HError::TStatus StartDriver();

    // Orderly stop: disconnects, ends the network thread, then closes MQTTDriverChan so that
    // its consumer drains it and ends.
    void Stop();

    mosquitto* mqttClient = nullptr;
    WConfigLoader::TParameters parameters;
    std::shared_ptr<HCollectionBus::DriverChan> MQTTDriverChan;
    WLogger::TLogger logger;
    HMetrics::TCounterVec* promMQTTMessageReceived = nullptr;

  private:
    enum class EState { Idle, ConnectRequested, Connecting, Connected, Backoff, Stopping };

    HError::TStatus subscribe();
    std::shared_ptr<TToken> requestConnect();
    std::shared_ptr<TToken> requestSubscribe(const std::string& topic, int qos);
    bool isConnected() const;

    void onMessage(const mosquitto_message& msg);
    void defaultMessage(const mosquitto_message& msg);
    void onConnect();
    void onConnectLost();
    void tryReconnect();

    void networkLoop();
    void onConnectLoop();
    void watchToken();
    void beginAttempt(bool automatic);
    void attemptFailed(const std::string& err);
    void connectionClosed(int rc, int savedErrno);
    void failPendingSubscriptions(const char* why);
    void setToken(std::shared_ptr<TToken> t);

    static void connectCallback(mosquitto*, void* obj, int rc);
    static void disconnectCallback(mosquitto*, void* obj, int rc);
    static void subscribeCallback(mosquitto*, void* obj, int mid, int count, const int* granted);
    static void messageCallback(mosquitto*, void* obj, const mosquitto_message* msg);

    // Guards token only; each writer checks the token it just obtained, not the field.
    std::mutex tokenMu_;
    std::shared_ptr<TToken> token;

    // Connection state, shared by the network thread and the callers of requestConnect/Stop.
    mutable std::mutex stateMu_;
    std::condition_variable stateCv_;
    EState state_ = EState::Idle;
    // Automatic reconnection applies only once a connection has been lost, never to the start-up
    // loop's own attempts.
    bool automaticAttempt_ = false;
    std::shared_ptr<TToken> connectToken_;
    std::chrono::steady_clock::time_point attemptDeadline_;
    std::chrono::steady_clock::duration backoff_ = std::chrono::seconds(1);
    std::chrono::steady_clock::time_point nextAttempt_;
    // Network thread only: why the attempt under way failed, when known before the socket closes.
    std::string attemptError_;
    bool attemptAborted_ = false;

    // Subscription requests waiting for their acknowledgement, by message id. Never held while
    // calling into the client, whose own locks are taken in the other order by its callbacks.
    std::mutex subMu_;
    std::map<int, std::shared_ptr<TToken>> pendingSubs_;
    // Acknowledgements that arrived before their request was entered above.
    std::map<int, std::optional<HError::TError>> earlySubAcks_;
    // Rises with every lost connection: a request made on an earlier one is not waited for.
    uint64_t connection_ = 0;

    std::mutex onConnectMu_;
    std::condition_variable onConnectCv_;
    unsigned pendingOnConnect_ = 0;
    bool stopOnConnect_ = false;

    std::string brokerURL_;
    std::string subscribedFilter_;  // Topic with any $share/<group>/ prefix removed, for matching
    HMetrics::TCounter* receivedSeries_ = nullptr;
    std::atomic<bool> stopped_{false};
    std::thread networkThread_;
    std::thread onConnectThread_;
    std::thread watchThread_;
};

std::shared_ptr<TMQTTDriver> NewMQTTDriver(WConfigLoader::TParameters params, WLogger::TLogger log);

}  // namespace WMQTTDriver
