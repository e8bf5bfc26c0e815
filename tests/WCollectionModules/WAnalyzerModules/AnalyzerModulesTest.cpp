/*
 * Exercises the analyzer connector's frame unpacking without a broker: each test hands unpackFrame
 * a raw JSON text, then checks either the filled formatCollection fields or the single log record
 * that a refusal produced. The fixture writes the log to a temporary file, and NewLogLines returns
 * only the records added since its previous call, so each case sees just its own output. A refused
 * frame leaves a warn for the first missing or invalid field, checked in the order model, serial
 * number, timestamp. When the text does not decode into the frame structure, it leaves an error
 * instead. A last test builds the VRAX and QIV connectors and checks what they hold after
 * construction.
 */
#include "WCollectionModules/WAnalyzerModules/AnalyzerModules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WCollectionModules/WQIVModules/QIV_MQTT.hpp"
#include "WCollectionModules/WVRAXModules/VRAX_MQTT.hpp"
#include "integration/recording/RecordingSupport.hpp"

using QuorvaneTest::ReadLog;
using QuorvaneTest::TLogLine;
using QuorvaneTest::TTempDir;

namespace {

// These three warn texts are matched as prefixes of the one log record that a refused frame
// leaves.
const std::string kModel =
    "The model value from JSON frame has not been find ! This frame can't be parsed !";
const std::string kSerial =
    "The eqpSerialNumber value from JSON frame has not been find ! This frame can't be parsed !";
const std::string kStamp =
    "The timestamp value from JSON frame has not been find ! This frame can't be parsed !";
// Only this prefix is fixed; the decoder's own detail follows it, and the refusal test requires
// that detail to be non-empty.
const std::string kDecode = "Unmarchaling frame into structure failed : ";

class AnalyzerFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath = tmp.Path() + "/quorvane.log";
        // The logger receives a descriptor on /dev/null as its last argument, and that descriptor
        // stays open until TearDown, after the module is gone.
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        logger = WLogger::NewLogger(logPath, 0, 0, 0, devNull);
        logger.InitLogger(-1);
        WConfigLoader::TParameters p;
        p.ClientID = "press2";
        p.ModuleType = "VRAX";
        module = std::make_unique<WAnalyzerModules::TAnalyzerMQTTConnector>(p, logger);
    }
    void TearDown() override {
        // The module is released first, so nothing that holds the logger outlives the descriptor
        // closed next.
        module.reset();
        ::close(devNull);
    }

    // The log records written since the last call.
    std::vector<TLogLine> NewLogLines() {
        auto all = ReadLog(logPath);
        // This skips the first seen records, so the log file must only grow during a test; a
        // shorter file would leave the offset past its end.
        std::vector<TLogLine> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    TTempDir tmp;
    std::string logPath;
    int devNull = -1;
    size_t seen = 0;
    WLogger::TLogger logger;
    std::unique_ptr<WAnalyzerModules::TAnalyzerMQTTConnector> module;
};

TEST_F(AnalyzerFrameTest, AcceptedFramesKeepPayloadAndDeviceNames) {
    struct Case {
        std::string payload, name, id, stamp;
    };
    const std::vector<Case> cases = {
        {R"({"timestamp":"2024-03-05T09:15:42.123Z","meta":{"model":"VX-200","eqpSerialNumber":"SN0042"},"analyzers":[{"a":1}]})",
         "VX-200", "SN0042", "2024-03-05T09:15:42.123Z"},
        // missing, null and empty "analyzers"; unknown keys kept in the payload
        {R"({"timestamp":"t1","meta":{"model":"M","eqpSerialNumber":"S","extra":[1,2]},"other":true})",
         "M", "S", "t1"},
        {R"({"timestamp":"t2","meta":{"model":"M","eqpSerialNumber":"S"},"analyzers":null})", "M",
         "S", "t2"},
        {R"({"timestamp":"t3","meta":{"model":"M","eqpSerialNumber":"S"},"analyzers":[]})", "M",
         "S", "t3"},
        // a stamp in another form passes here; the storage writer judges it
        {R"({"timestamp":"2024-03-05T09:15:42+01:00","meta":{"model":"M","eqpSerialNumber":"S"}})",
         "M", "S", "2024-03-05T09:15:42+01:00"},
        // keys that differ in case fill the same fields
        {R"({"Timestamp":"t4","Meta":{"Model":"m2","EqpSerialNumber":"s2"}})", "m2", "s2", "t4"},
        // pretty-printed over several lines
        {"{\n  \"timestamp\": \"t5\",\n  \"meta\": {\n    \"model\": \"VX\",\n    "
         "\"eqpSerialNumber\": \"7\"\n  }\n}\n",
         "VX", "7", "t5"},
        // names that merely look odd are single path components
        {R"({"timestamp":"t6","meta":{"model":"...","eqpSerialNumber":".hidden"}})", "...",
         ".hidden", "t6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // A temporary copy is handed over, which leaves c.payload unchanged for the Buffer
        // comparison below.
        ASSERT_TRUE(module->unpackFrame(std::string(c.payload)));
        EXPECT_EQ(module->formatCollection.ModuleName, c.name);
        EXPECT_EQ(module->formatCollection.ModuleID, c.id);
        EXPECT_EQ(module->formatCollection.Data.TimeStamp, c.stamp);
        // Buffer must hold the text exactly as received, including the line breaks, odd stamps and
        // unknown keys of the cases above.
        EXPECT_EQ(module->formatCollection.Data.Buffer, c.payload);
        // An accepted frame logs nothing at all.
        EXPECT_TRUE(NewLogLines().empty());
        // Clearing the result between cases makes each check prove that this frame set the fields,
        // not an earlier one.
        module->formatCollection = {};
    }
}

TEST_F(AnalyzerFrameTest, RefusedFramesLogTheFirstFailedCheck) {
    struct Case {
        std::string payload, level, msgPrefix;
    };
    // This meta object passes both name checks; it is spliced into the cases that test other keys.
    const std::string ok = R"("meta":{"model":"M","eqpSerialNumber":"S"})";
    const std::vector<Case> cases = {
        {"not json", "error", kDecode},
        {"[1,2]", "error", kDecode},
        {R"({"meta":"text","timestamp":"t"})", "error", kDecode},
        {R"({"analyzers":[1,2],)" + ok + "}", "error", kDecode},
        {R"({"timestamp":"t"} trailing)", "error", kDecode},
        {R"({"timestamp":"t"})", "warn", kModel},  // no meta at all
        {R"({"timestamp":"t","meta":{"eqpSerialNumber":"S"}})", "warn", kModel},
        {R"({"timestamp":"t","meta":{"model":200,"eqpSerialNumber":"S"}})", "warn", kModel},
        {R"({"timestamp":"t","meta":{"model":"","eqpSerialNumber":"S"}})", "warn", kModel},
        {R"({"timestamp":"t","meta":{"model":null}})", "warn", kModel},  // lacks both: model only
        {R"({"timestamp":"t","meta":{"model":"M"}})", "warn", kSerial},
        {R"({"timestamp":"t","meta":{"model":"M","eqpSerialNumber":42}})", "warn", kSerial},
        {"{" + ok + "}", "warn", kStamp},
        {R"({"timestamp":1709630142,)" + ok + "}", "warn", kStamp},
        {R"({"timestamp":"",)" + ok + "}", "warn", kStamp},
        {"null", "warn", kModel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_FALSE(module->unpackFrame(std::string(c.payload)));
        auto lines = NewLogLines();
        // Each refusal leaves exactly one record, because only the first failing check is logged,
        // as the case lacking both model and serial number shows.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // rfind starting at position 0 can only match at the beginning, so this is a prefix test.
        EXPECT_EQ(lines[0].msg.rfind(c.msgPrefix, 0), 0u) << lines[0].msg;
        if (c.msgPrefix == kDecode) {
            // A decode error must carry some detail after the fixed prefix.
            EXPECT_GT(lines[0].msg.size(), kDecode.size());
        }
    }
}

TEST_F(AnalyzerFrameTest, NamesThatAreNotOnePathComponentAreRefused) {
    struct Case {
        std::string json;   // as written in the frame
        std::string shown;  // as the log shows it
    };
    const std::vector<Case> cases = {
        {R"(".")", R"(".")"},
        {R"("..")", R"("..")"},
        {R"("../../etc")", R"("../../etc")"},
        {R"("a/b")", R"("a/b")"},
        {R"("/abs")", R"("/abs")"},
        {R"("nul\u0000byte")", R"("nul\x00byte")"},
    };
    for (const auto& c : cases) {
        for (const std::string field : {"model", "eqpSerialNumber"}) {
            SCOPED_TRACE(field + " = " + c.json);
            // Only one field at a time carries the bad name, and the other keeps a valid value, so
            // the warning can be tied to that field.
            const std::string model = field == "model" ? c.json : "\"M\"";
            const std::string serial = field == "eqpSerialNumber" ? c.json : "\"S\"";
            const std::string payload = R"({"timestamp":"t","meta":{"model":)" + model +
                                        R"(,"eqpSerialNumber":)" + serial + "}}";
            EXPECT_FALSE(module->unpackFrame(std::string(payload)));
            auto lines = NewLogLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, "warn");
            // The warning names the configured ClientID and quotes the value as the log shows it;
            // a NUL byte appears there as \x00.
            EXPECT_NE(lines[0].msg.find("press2"), std::string::npos) << lines[0].msg;
            EXPECT_NE(lines[0].msg.find(field + " value " + c.shown), std::string::npos)
                << lines[0].msg;
        }
    }
}

TEST_F(AnalyzerFrameTest, NothingCarriesOverFromAnEarlierFrame) {
    ASSERT_TRUE(
        module->unpackFrame(R"({"timestamp":"t","meta":{"model":"M","eqpSerialNumber":"S"}})"));
    module->formatCollection = {};
    // This frame lacks the model. Even after the successful frame before it, Model reads Null, so
    // parse state from the earlier frame is not kept.
    EXPECT_FALSE(module->unpackFrame(R"({"timestamp":"t","meta":{"eqpSerialNumber":"S"}})"));
    EXPECT_EQ(module->basicInfo.Meta.Model.Type, Parsers::EJSONType::Null);
}

TEST(AnalyzerFamilies, ThinTypesKeepTheirNamesAndTheClientsParameters) {
    WConfigLoader::TParameters p;
    p.ClientID = "line9";
    // No log output is checked here, so default-constructed loggers are enough.
    auto vrax = WVRAXModules::NewVRAXMQTTConnector(p, WLogger::TLogger{});
    auto qiv = WQIVModules::NewQIVMQTTConnector(p, WLogger::TLogger{});
    EXPECT_EQ(vrax->vraxParameters.ClientID, "line9");
    EXPECT_EQ(qiv->qivParameters.ClientID, "line9");
    EXPECT_NE(vrax->CollectionBUS, nullptr);
    // Each connector builds its own bus, and construction alone creates no MQTT driver.
    EXPECT_NE(vrax->CollectionBUS, qiv->CollectionBUS);
    EXPECT_EQ(vrax->mqttPackage, nullptr);
}

}  // namespace
