/*
 * Runs a GENERIC client. StartClientModule starts the MQTT driver and a task that takes each raw
 * payload from the driver's channel, wraps it with the configured module name and ID and a UTC
 * stamp of the moment it is unpacked, and sends it on CollectionBUS. Stop only asks the driver to
 * stop. Wait joins the task, which closes both the driver channel and the bus on its way out; when
 * no task was ever started, Wait closes the bus itself. The destructor runs Stop then Wait, so it
 * waits for the task to end.
 */
#include "WCollectionModules/WGenericModules/GenericModules.hpp"

#include <time.h>

#include <fmt/format.h>

namespace WGenericModules {

namespace {

// Writes v as exactly two digits with no terminator, so v must be 0..99; for example, 7 gives
// "07".
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Fills all 24 characters and writes no terminating NUL. Only the last four digits of the year are
// written.
void FormatUTCStamp(char (&out)[24]) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    const int year = t.tm_year + 1900;
    // Milliseconds are cut from the nanoseconds: 123,999,999 ns gives 123, written as '1' and then
    // "23".
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    out[0] = static_cast<char>('0' + year / 1000 % 10);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    put2(out + 2, year % 100);
    out[4] = '-';
    put2(out + 5, t.tm_mon + 1);
    out[7] = '-';
    put2(out + 8, t.tm_mday);
    out[10] = 'T';
    put2(out + 11, t.tm_hour);
    out[13] = ':';
    put2(out + 14, t.tm_min);
    out[16] = ':';
    put2(out + 17, t.tm_sec);
    out[19] = '.';
    out[20] = static_cast<char>('0' + ms / 100);
    put2(out + 21, ms % 100);
    out[23] = 'Z';
}

TGenericModules::TGenericModules(WConfigLoader::TParameters params, WLogger::TLogger log)
    : CollectionBUS(HCollectionBus::NewCollectBUS()),
      genericParameters(std::move(params)),
      logger(std::move(log)) {}

TGenericModules::~TGenericModules() {
    Stop();
    Wait();
}

std::shared_ptr<TGenericModules> NewGenericConnector(WConfigLoader::TParameters params,
                                                     WLogger::TLogger log) {
    return std::make_shared<TGenericModules>(std::move(params), std::move(log));
}

HError::TStatus TGenericModules::StartClientModule() {
    mqttPackage = WMQTTDriver::NewMQTTDriver(genericParameters, logger);
    if (auto st = mqttPackage->StartDriver(); !st) return st;
    // The task gets its own reference to the driver channel, which keeps the channel alive while
    // the task drains it.
    unpackTask_ = std::thread(&TGenericModules::unpackMQTTData, this, mqttPackage->MQTTDriverChan);
    return {};
}

void TGenericModules::Stop() {
    if (mqttPackage) mqttPackage->Stop();
}

void TGenericModules::Wait() {
    if (unpackTask_.joinable()) {
        unpackTask_.join();
    } else {
        CollectionBUS->Close();  // no task was started, so nobody else ends the bus
    }
}

void TGenericModules::unpackMQTTData(std::shared_ptr<HCollectionBus::DriverChan> chan) {
    const std::string& clientID = genericParameters.ClientID;
    logger.Info("The unpacking MQTT data client " + clientID + " has been launched !");
    try {
        char stamp[24];
        while (auto payload = chan->Receive()) {
            // formatCollection is reused for every payload and reset after each send, so no field
            // of one frame carries into the next.
            formatCollection.Data.Buffer = std::move(*payload);
            formatCollection.ModuleName = genericParameters.ModuleName;
            formatCollection.ModuleID = genericParameters.ModuleID;
            FormatUTCStamp(stamp);
            // All 24 bytes are copied, because FormatUTCStamp writes no terminator.
            formatCollection.Data.TimeStamp.assign(stamp, sizeof stamp);
            // A refused send ends the loop, and the channel and bus are then closed below.
            if (!CollectionBUS->Send(std::move(formatCollection))) break;
            formatCollection = {};
            if (logger.Enabled(WLogger::ELevel::Debug)) {
                logger.Debug(fmt::format(
                    "The unpacking MQTT data client {} has send package inside BUS ! Buffer "
                    "Size for channel Collection BUS -> Storage Mdoule : {}",
                    clientID, CollectionBUS->Len()));
            }
        }
    } catch (const std::exception& e) {
        logger.Error("The unpacking MQTT data client " + clientID + " failed : " + e.what());
    }
    logger.Info("The unpacking MQTT data client " + clientID + " has been stopped !");
    // Nobody takes from the driver queue any more: a handler must not wait on it for ever.
    chan->Close();
    CollectionBUS->Close();
}

}  // namespace WGenericModules
