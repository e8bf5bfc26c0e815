/*
 * Runs an MQTT subscriber on libmosquitto, driven by its own state machine over Idle,
 * ConnectRequested, Connecting, Connected, Backoff and Stopping, guarded by stateMu_. A network
 * thread performs connection attempts and pumps the client, and a second thread resubscribes after
 * each connection. Library callbacks record connects, disconnects, subscription acknowledgements
 * and messages. Callers block on TToken objects, and whichever thread learns the outcome first
 * completes them. StartDriver must run first: it creates the client, starts both threads and
 * retries connect and subscribe, ending the process if it fails; matching messages go to the
 * driver channel, and Stop tears everything down in a fixed order.
 */
#include "WCollectionDrivers/WMQTTDriver/MQTTDriver.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <mosquitto.h>

#include "store/store.hpp"

namespace WMQTTDriver {

namespace {

constexpr int kKeepAliveSeconds = 30;
// A Connecting state older than this has its socket shut down by networkLoop.
constexpr auto kAttemptTimeout = std::chrono::seconds(30);
// Automatic reconnection waits 1 s, then doubles the wait up to this cap: 1, 2, 4, 8, 10, 10 s.
constexpr auto kMaxBackoff = std::chrono::seconds(10);
// Connect failures and subscribe failures both count toward this limit.
constexpr int kStartupPasses = 10;
// Startup subscribes at QoS 1, while each later connection resubscribes at QoS 2.
constexpr int kStartupSubscribeQoS = 1;
constexpr int kOnConnectSubscribeQoS = 2;

// MOSQ_ERR_ERRNO means the cause is in errno, so callers pass the errno they captured right after
// the library call.
std::string mosqErrorText(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(savedErrno);
    return mosquitto_strerror(rc);
}

// Subscriptions of the form $share/<group>/<filter> deliver messages under <filter>.
std::string matchableFilter(const std::string& topic) {
    static constexpr std::string_view kShare = "$share/";
    // e.g. "$share/g1/sensors/#" gives "sensors/#"; a topic without the prefix, or "$share/g1"
    // with no further slash, is returned unchanged.
    if (topic.compare(0, kShare.size(), kShare) != 0) return topic;
    auto slash = topic.find('/', kShare.size());
    return slash == std::string::npos ? topic : topic.substr(slash + 1);
}

}  // namespace

// Blocks until Complete has run; it always returns true, and the outcome is read through Error.
bool TToken::Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return completed_; });
    return true;
}

std::optional<HError::TError> TToken::Error() const {
    std::lock_guard lock(mu_);
    return err_;
}

bool TToken::Done() const {
    std::lock_guard lock(mu_);
    return completed_;
}

void TToken::Complete(std::optional<HError::TError> err) {
    {
        std::lock_guard lock(mu_);
        // Only the first completion counts, so a Stop racing with a callback cannot overwrite an
        // outcome already set.
        if (completed_) return;
        completed_ = true;
        err_ = std::move(err);
    }
    // Notified after the lock is released so woken waiters do not block on mu_ at once.
    done_.notify_all();
}

TMQTTDriver::TMQTTDriver(WConfigLoader::TParameters params, WLogger::TLogger log)
    : parameters(std::move(params)),
      MQTTDriverChan(HCollectionBus::NewDriverChan()),
      logger(std::move(log)) {}

TMQTTDriver::~TMQTTDriver() {
    // Stop joins the network thread before the client is destroyed, so no loop call or callback
    // can touch a freed client.
    Stop();
    if (mqttClient != nullptr) mosquitto_destroy(mqttClient);
}

std::shared_ptr<TMQTTDriver> NewMQTTDriver(WConfigLoader::TParameters params,
                                           WLogger::TLogger log) {
    return std::make_shared<TMQTTDriver>(std::move(params), std::move(log));
}

HError::TStatus TMQTTDriver::StartDriver() {
    static std::once_flag libInit;
    // mosquitto_lib_init runs once per process, however many drivers start.
    std::call_once(libInit, [] { mosquitto_lib_init(); });

    // 1. The client, with the settings of this design rather than the library's defaults.
    mqttClient = mosquitto_new(parameters.ClientID.c_str(), true, this);
    if (mqttClient == nullptr) {
        return HError::TError(fmt::format("cannot create the MQTT client {}: {}",
                                          parameters.ClientID, std::strerror(errno)));
    }
    mosquitto_int_option(mqttClient, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The client is used from several threads: subscribe calls come from StartDriver and the
    // onConnect thread while the network thread runs the loop.
    mosquitto_threaded_set(mqttClient, true);
    if (!parameters.Username.empty()) {
        mosquitto_username_pw_set(
            mqttClient, parameters.Username.c_str(),
            parameters.Password.empty() ? nullptr : parameters.Password.c_str());
    }
    mosquitto_connect_callback_set(mqttClient, &TMQTTDriver::connectCallback);
    mosquitto_disconnect_callback_set(mqttClient, &TMQTTDriver::disconnectCallback);
    mosquitto_subscribe_callback_set(mqttClient, &TMQTTDriver::subscribeCallback);
    mosquitto_message_callback_set(mqttClient, &TMQTTDriver::messageCallback);
    brokerURL_ = fmt::format("tcp://{}:{}", parameters.BrokerIP, parameters.BrokerPORT);
    // This filter classifies incoming messages in messageCallback, not the raw configured topic.
    subscribedFilter_ = matchableFilter(parameters.Topic);

    // 2. One family for the process; the registry hands every driver the same one.
    promMQTTMessageReceived = &HMetrics::DefaultRegistry().CounterVec(
        "quorvane_mqtt_message_received_total", "The number of messages received since startup.",
        {"clientID"});
    // The series pointer is cached so onMessage increments it without a label lookup.
    receivedSeries_ = &promMQTTMessageReceived->WithLabelValues({parameters.ClientID});

    // Both threads start before the retry loop because requestConnect only changes state; the
    // network thread makes the actual attempt.
    networkThread_ = std::thread(&TMQTTDriver::networkLoop, this);
    onConnectThread_ = std::thread(&TMQTTDriver::onConnectLoop, this);

    // 3. Connection and subscription failures share one counter.
    int attempt = 0;
    bool ready = false;
    // e.g. a broker that refuses every connection uses ten passes, each an attempt followed by a 1
    // s sleep, before the process exits.
    while (!ready && attempt < kStartupPasses) {
        if (stopped_) return HError::TError("driver stopped");
        logger.Info(fmt::format("MQTT client connection attempt {}: connect to broker {}:{}.",
                                attempt, parameters.BrokerIP, parameters.BrokerPORT));
        // During automatic reconnection requestConnect would be refused because the state is not
        // Idle, so the pass goes straight to subscribe.
        if (!isConnected()) {
            logger.Info("MQTT client is not connected. Connecting.");
            auto t = requestConnect();
            // Stored so watchToken later has the most recent token to wait on.
            setToken(t);
            // Returns once the connect callback, attemptFailed or Stop completes the token.
            t->Wait();
            if (auto err = t->Error()) {
                logger.Error(fmt::format("Could not connect to MQTT ({}). ", err->Error()));
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ++attempt;
                continue;
            }
            logger.Info("MQTT client connected. Will attempt subscribe.");
        }
        // After a connect succeeds and the subscribe fails, the next pass finds the client
        // connected and retries only the subscribe.
        if (auto st = subscribe(); !st) {
            logger.Error(fmt::format("Could not subscribe to topic '{}': {}", parameters.Topic,
                                     st.error().Error()));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ++attempt;
            continue;
        }
        ready = true;
    }

    // 4. Giving up ends the process at once; no other task is told.
    if (!ready) {
        logger.Error("Max number of connection attempt reached. Giving up and aborting.");
        // _Exit skips destructors and atexit handlers, so buffered output is flushed explicitly
        // first.
        std::fflush(nullptr);
        std::_Exit(1);
    }

    logger.Info(fmt::format("Worker '{}' connected to MQTT {}:{}", parameters.ClientID,
                            parameters.BrokerIP, parameters.BrokerPORT));
    // Waits on whichever token was stored last, whether from startup or from onConnect.
    watchThread_ = std::thread(&TMQTTDriver::watchToken, this);
    return {};
}

// Blocks until the broker acknowledges or the connection is lost; it is used only during startup,
// at QoS 1.
HError::TStatus TMQTTDriver::subscribe() {
    logger.Info(fmt::format("Issuing subscribe to topic '{}'", parameters.Topic));
    auto t = requestSubscribe(parameters.Topic, kStartupSubscribeQoS);
    bool waited = t->Wait();
    logger.Info(fmt::format("token.Wait is now: {}", waited));
    if (auto err = t->Error()) {
        logger.Error(
            fmt::format("Could not subscribe to '{}':  {}", parameters.Topic, err->Error()));
        return HError::TError("subscribe error: " + err->Error());
    }
    logger.Info(fmt::format("Successfully subcribed to '{}", parameters.Topic));
    return {};
}

void TMQTTDriver::Stop() {
    // exchange makes Stop run only once, since the destructor calls it again.
    if (stopped_.exchange(true)) return;
    {
        std::lock_guard lock(stateMu_);
        state_ = EState::Stopping;
        // Wakes a StartDriver blocked on its connect token with an error.
        if (connectToken_) connectToken_->Complete(HError::TError("driver stopped"));
        connectToken_.reset();
    }
    stateCv_.notify_all();
    // Queues a DISCONNECT and wakes the network thread through the client's socket pair.
    if (mqttClient != nullptr) mosquitto_disconnect(mqttClient);
    // Joined before pending subscriptions are failed, so no acknowledgement callback can arrive
    // afterwards.
    if (networkThread_.joinable()) networkThread_.join();
    {
        std::lock_guard lock(onConnectMu_);
        stopOnConnect_ = true;
    }
    onConnectCv_.notify_all();
    // Completes a subscribe the onConnect thread may be blocked on, so it returns and sees
    // stopOnConnect_ set above.
    failPendingSubscriptions("driver stopped");
    if (onConnectThread_.joinable()) onConnectThread_.join();
    // watchThread_ exits only when its token completes; Stop has already completed the connect
    // token and every pending subscription.
    if (watchThread_.joinable()) watchThread_.join();
    // Closed last, after the threads that send into it have been joined.
    MQTTDriverChan->Close();
}

// Only an Idle driver accepts a request; in any other state the token is completed at once with an
// error, so callers never wait on it forever.
std::shared_ptr<TToken> TMQTTDriver::requestConnect() {
    auto t = std::make_shared<TToken>();
    {
        std::lock_guard lock(stateMu_);
        if (state_ == EState::Stopping) {
            t->Complete(HError::TError("driver stopped"));
            return t;
        }
        if (state_ != EState::Idle) {
            t->Complete(HError::TError("a connection attempt is already under way"));
            return t;
        }
        // networkLoop sees ConnectRequested and calls beginAttempt(false).
        connectToken_ = t;
        state_ = EState::ConnectRequested;
    }
    stateCv_.notify_all();
    return t;
}

std::shared_ptr<TToken> TMQTTDriver::requestSubscribe(const std::string& topic, int qos) {
    auto t = std::make_shared<TToken>();
    uint64_t connection;
    {
        std::lock_guard lock(subMu_);
        // A snapshot of the connection generation, taken before subscribing, shows whether the
        // connection was lost before the token was registered.
        connection = connection_;
    }
    int mid = 0;
    int rc = mosquitto_subscribe(mqttClient, &mid, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) {
        t->Complete(HError::TError(mosqErrorText(rc, errno)));
        return t;
    }
    std::optional<HError::TError> early;
    bool acked = false;
    {
        std::lock_guard lock(subMu_);
        // The acknowledgement may already have arrived on the network thread before the token was
        // registered; subscribeCallback parks it here.
        if (auto it = earlySubAcks_.find(mid); it != earlySubAcks_.end()) {
            early = std::move(it->second);
            earlySubAcks_.erase(it);
            acked = true;
        } else if (connection != connection_) {
            early = HError::TError("connection lost");
            acked = true;
        } else {
            pendingSubs_[mid] = t;
        }
    }
    if (acked) t->Complete(std::move(early));
    return t;
}

bool TMQTTDriver::isConnected() const {
    std::lock_guard lock(stateMu_);
    // Backoff counts as connected, and Connecting counts only for automatic reconnection; a manual
    // attempt in progress does not.
    return state_ == EState::Connected || state_ == EState::Backoff ||
           (state_ == EState::Connecting && automaticAttempt_);
}

void TMQTTDriver::setToken(std::shared_ptr<TToken> t) {
    std::lock_guard lock(tokenMu_);
    token = std::move(t);
}

void TMQTTDriver::failPendingSubscriptions(const char* why) {
    std::map<int, std::shared_ptr<TToken>> pending;
    {
        std::lock_guard lock(subMu_);
        // Swapped out under the lock and completed outside it, so waiters do not wake while subMu_
        // is held.
        pending.swap(pendingSubs_);
        earlySubAcks_.clear();
        // Bumping the generation makes any requestSubscribe in flight fail instead of registering
        // a token that would never complete.
        ++connection_;
    }
    for (auto& [mid, t] : pending) t->Complete(HError::TError(why));
}

void TMQTTDriver::onMessage(const mosquitto_message& msg) {
    // The one copy of the payload: out of the library's buffer into the queue element.
    HCollectionBus::TPayload payload;
    // A zero-length payload is forwarded as an empty payload.
    if (msg.payloadlen > 0)
        payload.assign(static_cast<const char*>(msg.payload), static_cast<size_t>(msg.payloadlen));
    if (!MQTTDriverChan->Send(std::move(payload))) return;  // closed by an orderly stop
    // Counters move only for messages the channel accepted.
    receivedSeries_->Inc();
    store::Store.IncDataReceived();
    if (logger.Enabled(WLogger::ELevel::Debug)) {
        logger.Debug(fmt::format("Client {} : MQTT data received", parameters.ClientID));
    }
}

// Messages whose topic does not match the subscribed filter are logged with their payload and
// never forwarded.
void TMQTTDriver::defaultMessage(const mosquitto_message& msg) {
    std::string_view text;
    if (msg.payloadlen > 0)
        text = {static_cast<const char*>(msg.payload), static_cast<size_t>(msg.payloadlen)};
    logger.Info(
        std::string("This message have been rejected because of retainded frames (or reconnect): ")
            .append(text));
}

void TMQTTDriver::onConnect() {
    // Runs on the onConnect thread after each successful connection, at QoS 2; a failure is only
    // logged until the next connection.
    auto t = requestSubscribe(parameters.Topic, kOnConnectSubscribeQoS);
    setToken(t);
    t->Wait();
    if (auto err = t->Error()) {
        logger.Error(fmt::format("Subscription to these Topics : {} has failed with error : {}",
                                 parameters.Topic, err->Error()));
        return;
    }
    logger.Info(fmt::format("MQTT driver successfully connected to server : {}:{} with client {}",
                            parameters.BrokerIP, parameters.BrokerPORT, parameters.ClientID));
    logger.Info(fmt::format("MQTT Driver successfully subscribed to topic : {}", parameters.Topic));
}

void TMQTTDriver::onConnectLost() {
    logger.Warn(fmt::format("MQTT driver lost connection from server : {}:{} with client {}",
                            parameters.BrokerIP, parameters.BrokerPORT, parameters.ClientID));
}

void TMQTTDriver::tryReconnect() {
    logger.Warn(fmt::format("MQTT driver trying to reconnect to server : {}:{} with client {} ...",
                            parameters.BrokerIP, parameters.BrokerPORT, parameters.ClientID));
}

void TMQTTDriver::watchToken() {
    std::shared_ptr<TToken> t;
    {
        std::lock_guard lock(tokenMu_);
        t = token;
    }
    if (!t) return;
    t->Wait();
    if (auto err = t->Error()) logger.Error("Token error in MQTT driver : " + err->Error());
}

void TMQTTDriver::onConnectLoop() {
    std::unique_lock lock(onConnectMu_);
    for (;;) {
        // pendingOnConnect_ counts signalled connections; stop is checked first, so pending work
        // is dropped when Stop runs.
        onConnectCv_.wait(lock, [&] { return pendingOnConnect_ > 0 || stopOnConnect_; });
        if (stopOnConnect_) return;
        // Connections that came and went before this task got to them need no subscription.
        pendingOnConnect_ = 0;
        // Unlocked while onConnect blocks so connectCallback can keep signalling new connections.
        lock.unlock();
        onConnect();
        lock.lock();
    }
}

// Runs on the network thread. Starts one non-blocking connection; the outcome arrives through
// the connect or disconnect callback, or the deadline in networkLoop.
void TMQTTDriver::beginAttempt(bool automatic) {
    int port = 0;
    const auto& p = parameters.BrokerPORT;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    int rc = MOSQ_ERR_INVAL;
    int savedErrno = 0;
    std::string err;
    // e.g. "1883" is accepted; "1883x" is rejected because parsing must reach the end, and "0" and
    // "70000" fall outside 1..65535.
    if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) {
        err = fmt::format("dial {}: invalid port \"{}\"", brokerURL_, p);
    } else {
        // Cleared before each attempt so connectionClosed reports only this attempt's refusal or
        // timeout.
        attemptError_.clear();
        rc = mosquitto_connect_async(mqttClient, parameters.BrokerIP.c_str(), port,
                                     kKeepAliveSeconds);
        // errno is read right after the call, before other calls can change it.
        savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS)
            err = fmt::format("dial {}: {}", brokerURL_, mosqErrorText(rc, savedErrno));
    }
    std::unique_lock lock(stateMu_);
    // When Stop has run, the attempt is dropped; Stop has already completed the connect token.
    if (state_ == EState::Stopping) return;
    // Recorded even for a failed start so attemptFailed can choose between Backoff and Idle.
    automaticAttempt_ = automatic;
    if (!err.empty()) {
        lock.unlock();
        attemptFailed(err);
        return;
    }
    state_ = EState::Connecting;
    // Enforced by networkLoop's Connecting case.
    attemptDeadline_ = std::chrono::steady_clock::now() + kAttemptTimeout;
    attemptAborted_ = false;
}

void TMQTTDriver::attemptFailed(const std::string& err) {
    std::shared_ptr<TToken> t;
    {
        std::lock_guard lock(stateMu_);
        // Ends an attempt: an automatic one schedules the next try, while a manual one returns to
        // Idle and hands the error to the caller's token.
        if (state_ == EState::Stopping) return;
        t = std::move(connectToken_);
        connectToken_.reset();
        if (automaticAttempt_) {
            state_ = EState::Backoff;
            nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
            // e.g. with backoff_ at 8 s the next try is in 8 s and backoff_ becomes min(16, 10) =
            // 10 s.
            backoff_ = std::min<std::chrono::steady_clock::duration>(backoff_ * 2, kMaxBackoff);
        } else {
            state_ = EState::Idle;
        }
    }
    stateCv_.notify_all();
    if (t) t->Complete(HError::TError(err));
}

void TMQTTDriver::connectCallback(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<TMQTTDriver*>(obj);
    // Called on the network thread from inside mosquitto_loop; a refused CONNACK is only recorded
    // here.
    if (rc != 0) {
        // The broker closes the connection next; the disconnect callback ends the attempt.
        self->attemptError_ =
            fmt::format("dial {}: {}", self->brokerURL_, mosquitto_connack_string(rc));
        return;
    }
    std::shared_ptr<TToken> t;
    {
        std::lock_guard lock(self->stateMu_);
        if (self->state_ == EState::Stopping) return;
        self->state_ = EState::Connected;
        // A successful connection restarts the back-off sequence at 1 s.
        self->backoff_ = std::chrono::seconds(1);
        t = std::move(self->connectToken_);
        self->connectToken_.reset();
    }
    if (t) t->Complete();
    {
        std::lock_guard lock(self->onConnectMu_);
        // Signals the onConnect thread to resubscribe on this new connection.
        ++self->pendingOnConnect_;
    }
    self->onConnectCv_.notify_all();
}

void TMQTTDriver::disconnectCallback(mosquitto*, void* obj, int rc) {
    // errno is saved first so the cause of the disconnect survives any later calls.
    int savedErrno = errno;
    static_cast<TMQTTDriver*>(obj)->connectionClosed(rc, savedErrno);
}

void TMQTTDriver::connectionClosed(int rc, int savedErrno) {
    EState was;
    {
        std::lock_guard lock(stateMu_);
        was = state_;
        // Leaving Connected schedules an immediate automatic attempt by setting nextAttempt_ to
        // now.
        if (was == EState::Connected) {
            // Automatic reconnection: the first attempt at once, then back-off.
            state_ = EState::Backoff;
            automaticAttempt_ = true;
            backoff_ = std::chrono::seconds(1);
            nextAttempt_ = std::chrono::steady_clock::now();
        }
    }
    // The attempt failed: this uses the refusal or timeout text recorded earlier, else the
    // library's reason, where success means the peer closed cleanly.
    if (was == EState::Connecting) {
        std::string err = attemptError_;
        if (err.empty()) {
            err = fmt::format(
                "dial {}: {}", brokerURL_,
                rc == MOSQ_ERR_SUCCESS ? "connection closed" : mosqErrorText(rc, savedErrno));
        }
        attemptFailed(err);
    } else if (was == EState::Connected) {
        // Subscriptions still awaiting acknowledgement fail, and the connection generation moves
        // on; a disconnect in other states changes nothing.
        failPendingSubscriptions("connection lost");
        onConnectLost();
    }
}

void TMQTTDriver::subscribeCallback(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = static_cast<TMQTTDriver*>(obj);
    std::optional<HError::TError> err;
    // Granted QoS 0 to 2 means success; a failure code such as 0x80 is reported, and an empty
    // grant list is reported as 0x80.
    if (count < 1 || granted[0] < 0 || granted[0] > 2) {
        err =
            HError::TError(fmt::format("subscription refused by the broker (return code 0x{:02x})",
                                       count < 1 ? 0x80 : granted[0]));
    }
    std::shared_ptr<TToken> t;
    {
        std::lock_guard lock(self->subMu_);
        auto it = self->pendingSubs_.find(mid);
        // The acknowledgement beat requestSubscribe to registering its token, so it is parked for
        // requestSubscribe to collect.
        if (it == self->pendingSubs_.end()) {
            self->earlySubAcks_[mid] = std::move(err);
            return;
        }
        t = std::move(it->second);
        self->pendingSubs_.erase(it);
    }
    t->Complete(std::move(err));
}

void TMQTTDriver::messageCallback(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<TMQTTDriver*>(obj);
    bool match = false;
    // A missing topic or a matching error counts as a non-match.
    if (msg->topic == nullptr ||
        mosquitto_topic_matches_sub(self->subscribedFilter_.c_str(), msg->topic, &match) !=
            MOSQ_ERR_SUCCESS) {
        match = false;
    }
    if (match) {
        self->onMessage(*msg);
    } else {
        self->defaultMessage(*msg);
    }
}

void TMQTTDriver::networkLoop() {
    using clock = std::chrono::steady_clock;
    for (;;) {
        // stateMu_ is taken again on each pass and released before any library call, because the
        // callbacks those calls trigger take stateMu_ themselves.
        std::unique_lock lock(stateMu_);
        switch (state_) {
            case EState::Idle:
                // Sleeps until requestConnect or Stop changes the state.
                stateCv_.wait(lock, [&] { return state_ != EState::Idle; });
                break;
            case EState::ConnectRequested:
                lock.unlock();
                beginAttempt(false);
                break;
            case EState::Backoff:
                // The wait returns true when the state changed before nextAttempt_, for example
                // because of Stop, and the loop then dispatches again; on timeout an automatic
                // attempt starts.
                if (stateCv_.wait_until(lock, nextAttempt_,
                                        [&] { return state_ != EState::Backoff; }))
                    break;
                lock.unlock();
                tryReconnect();
                beginAttempt(true);
                break;
            case EState::Connecting: {
                auto now = clock::now();
                // The first deadline shuts the socket down and allows 1 more second for the loop
                // to report the closure; if the state is still Connecting after that, the attempt
                // fails directly with the timeout text.
                if (now >= attemptDeadline_) {
                    if (!attemptAborted_) {
                        // Shutting the socket down makes the next loop report the attempt as
                        // closed.
                        attemptAborted_ = true;
                        attemptError_ =
                            fmt::format("dial {}: no connection acknowledgement within {} s",
                                        brokerURL_, kAttemptTimeout.count());
                        attemptDeadline_ = now + std::chrono::seconds(1);
                        int fd = mosquitto_socket(mqttClient);
                        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
                    } else {
                        lock.unlock();
                        attemptFailed(attemptError_);
                        break;
                    }
                }
                lock.unlock();
                // A short 100 ms poll keeps the deadline check frequent; Connected polls for up to
                // 1000 ms.
                int rc = mosquitto_loop(mqttClient, 100, 1);
                int savedErrno = errno;
                // Errors while the socket still exists are ignored, and the next pass simply polls
                // again.
                if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mqttClient) < 0) {
                    // No callback tells about a socket that is already gone.
                    connectionClosed(rc, savedErrno);
                }
                break;
            }
            case EState::Connected: {
                lock.unlock();
                int rc = mosquitto_loop(mqttClient, 1000, 1);
                int savedErrno = errno;
                if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mqttClient) < 0)
                    connectionClosed(rc, savedErrno);
                break;
            }
            case EState::Stopping: {
                lock.unlock();
                // Let the DISCONNECT go out, within a bound.
                auto deadline = clock::now() + std::chrono::seconds(1);
                // Stops once the socket is closed, the loop reports an error, or 1 s has passed.
                while (mosquitto_socket(mqttClient) >= 0 && clock::now() < deadline) {
                    if (mosquitto_loop(mqttClient, 100, 1) != MOSQ_ERR_SUCCESS) break;
                }
                return;
            }
        }
    }
}

}  // namespace WMQTTDriver
