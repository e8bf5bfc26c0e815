/*
 * Turns the frames an MQTT driver queues into collection records on the client's bus.
 * StartClientModule starts the driver, blocking until it is connected and subscribed, and only
 * then a thread that decodes each payload, checks model, serial number and timestamp, and sends
 * the record on. Stop and Wait split the shutdown: the driver closes its queue, and the thread
 * drains it and closes the bus.
 */
#include "WCollectionModules/WAnalyzerModules/AnalyzerModules.hpp"

#include <fmt/format.h>

namespace WAnalyzerModules {

namespace {

// Double-quoted, with control bytes escaped so that the log line shows what arrived.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Bytes from 0x80 up are copied unchanged; other control bytes become hex escapes,
                // so a value of a, byte 0x01, b shows as "a\x01b".
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

TAnalyzerMQTTConnector::TAnalyzerMQTTConnector(WConfigLoader::TParameters params,
                                               WLogger::TLogger log)
    : CollectionBUS(HCollectionBus::NewCollectBUS()),
      analyzerParameters(std::move(params)),
      logger(std::move(log)) {}

TAnalyzerMQTTConnector::~TAnalyzerMQTTConnector() {
    // Stop then Wait, so a still-running unpack thread is joined before the object it works on
    // goes away.
    Stop();
    Wait();
}

HError::TStatus TAnalyzerMQTTConnector::StartClientModule() {
    mqttPackage = WMQTTDriver::NewMQTTDriver(analyzerParameters, logger);
    // On a start error no thread is started, and Wait closes the bus itself.
    if (auto st = mqttPackage->StartDriver(); !st) return st;
    unpackTask_ =
        std::thread(&TAnalyzerMQTTConnector::unpackMQTTData, this, mqttPackage->MQTTDriverChan);
    return {};
}

void TAnalyzerMQTTConnector::Stop() {
    if (mqttPackage) mqttPackage->Stop();
}

void TAnalyzerMQTTConnector::Wait() {
    if (unpackTask_.joinable()) {
        unpackTask_.join();
    } else {
        CollectionBUS->Close();  // no task was started, so nobody else ends the bus
    }
}

// The values become directory and file-name components of the data files: one component each,
// never a way out of the client's directory.
bool TAnalyzerMQTTConnector::usableAsPathComponent(std::string_view what,
                                                   const std::string& value) const {
    // Empty values were refused earlier, in unpackFrame. "a/b" and ".." are refused here, while
    // "a.b" passes.
    if (value != "." && value != ".." && value.find('/') == std::string::npos &&
        value.find('\0') == std::string::npos) {
        return true;
    }
    logger.Warn(fmt::format(
        "The {} value {} from JSON frame of client {} can't be used as a file name ! This "
        "frame can't be parsed !",
        what, quoted(value), analyzerParameters.ClientID));
    return false;
}

bool TAnalyzerMQTTConnector::unpackFrame(HCollectionBus::TPayload&& payload) {
    // The payload becomes the record's data first and is decoded there, so the frame text is not
    // copied again. A refused frame stays in the buffer until the next one overwrites it.
    formatCollection.Data.Buffer = std::move(payload);
    auto decoded = Parsers::DecodeJSONBasicInfo(formatCollection.Data.Buffer);
    if (!decoded) {
        logger.Error("Unmarchaling frame into structure failed : " + decoded.error().Error());
        return false;
    }
    basicInfo = std::move(decoded).value();

    if (!basicInfo.Meta.Model.IsNonEmptyString()) {
        logger.Warn(
            "The model value from JSON frame has not been find ! This frame can't be parsed !");
        return false;
    }
    if (!basicInfo.Meta.EqpSerialNumber.IsNonEmptyString()) {
        logger.Warn(
            "The eqpSerialNumber value from JSON frame has not been find ! This frame can't be "
            "parsed !");
        return false;
    }
    // The order of the checks decides which warning a bad frame gets: model, serial number, their
    // use as path components, then timestamp.
    if (!usableAsPathComponent("model", basicInfo.Meta.Model.String) ||
        !usableAsPathComponent("eqpSerialNumber", basicInfo.Meta.EqpSerialNumber.String)) {
        return false;
    }
    if (!basicInfo.Timestamp.IsNonEmptyString()) {
        logger.Warn(
            "The timestamp value from JSON frame has not been find ! This frame can't be parsed !");
        return false;
    }
    formatCollection.ModuleName = std::move(basicInfo.Meta.Model.String);
    formatCollection.ModuleID = std::move(basicInfo.Meta.EqpSerialNumber.String);
    formatCollection.Data.TimeStamp = std::move(basicInfo.Timestamp.String);
    return true;
}

void TAnalyzerMQTTConnector::unpackMQTTData(std::shared_ptr<HCollectionBus::DriverChan> chan) {
    const std::string& clientID = analyzerParameters.ClientID;
    logger.Info("The unpacking MQTT data client " + clientID + " has been launched !");
    try {
        while (auto payload = chan->Receive()) {
            if (!unpackFrame(std::move(*payload))) continue;
            // A refused send ends the loop; after a send the moved-from record is reset to empty.
            if (!CollectionBUS->Send(std::move(formatCollection))) break;
            formatCollection = {};
            // Tested first, so the message and the bus length are formatted only when debug output
            // is on.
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
    // Closing the bus is the last step, so it is already closed once Wait's join returns.
    CollectionBUS->Close();
}

}  // namespace WAnalyzerModules
