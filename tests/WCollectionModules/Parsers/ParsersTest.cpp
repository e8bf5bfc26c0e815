/*
 * Table-driven checks of DecodeJSONBasicInfo: each TFrameCase gives a payload and either the start
 * of the expected error text or the type and text expected for timestamp, meta model and
 * eqpSerialNumber plus the analyzer count. The parameterized test runs every entry of kCases, and
 * a separate test decodes large, small and truncated frames repeatedly on two threads at once.
 */
#include "WCollectionModules/Parsers/Parsers.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Parsers::DecodeJSONBasicInfo;
using Parsers::EJSONType;

// The default, Null with empty text, is what a field absent from the frame must decode to.
struct TExpectedValue {
    EJSONType type = EJSONType::Null;
    std::string text;
};

struct TFrameCase {
    const char* name;
    std::string payload;
    std::string error;  // empty when the frame decodes; else the start of the fault text
    TExpectedValue timestamp{};
    TExpectedValue model{};
    TExpectedValue serial{};
    std::size_t analyzers = 0;
};

// Short aliases keep the case table readable.
const EJSONType S = EJSONType::String;
const EJSONType N = EJSONType::Number;

// Two analyzer entries and an extra meta key, site, which the decoder must ignore.
const std::string kFrame =
    R"({"timestamp":"2024-03-05T09:15:42.123Z","analyzers":[{"id":1,"v":[1,2]},{"id":2}],)"
    R"("meta":{"model":"VX-200","eqpSerialNumber":"SN0042","site":"north"}})";

// Key rules exercised here: keys match in any case, but an exactly spelled key beats every case
// variant wherever it appears; among keys of equal rank the later wins, and a later null clears
// the field. A type error counts even in a duplicate that would be discarded. Non-string values
// keep their type with empty text, null analyzer entries are counted, integers beyond 64 bits are
// accepted but 1e400 is not.
const std::vector<TFrameCase> kCases = {
    {"FullFrame", kFrame, "", {S, "2024-03-05T09:15:42.123Z"}, {S, "VX-200"}, {S, "SN0042"}, 2},
    {"PrettyPrinted",
     "{\n  \"timestamp\": \"2024-03-05T09:15:42.123Z\",\n  \"analyzers\": [\n    {}\n  ],\n"
     "  \"meta\": {\n    \"model\": \"VX-200\",\n    \"eqpSerialNumber\": \"SN0042\"\n  }\n}\n",
     "",
     {S, "2024-03-05T09:15:42.123Z"},
     {S, "VX-200"},
     {S, "SN0042"},
     1},
    {"ExtraKeysIgnored",
     R"({"x":1,"meta":{"model":"M","other":[1]},"y":{"z":null}})",
     "",
     {},
     {S, "M"}},
    {"TopLevelNull", "null", ""},
    {"TopLevelNullWithSpace", " \t\r\nnull\n ", ""},
    {"EmptyObject", "{}", ""},
    {"TrailingWhitespace", "{\"meta\":{\"model\":\"M\"}} \n\t\r", "", {}, {S, "M"}},
    // JSON has no integer limit; the fields read are texts, so such a number is only carried.
    {"IntegerBeyond64Bits",
     R"({"analyzers":[{"count":184467440737095516160,"v":-99999999999999999999999}],)"
     R"("meta":{"model":"M","note":"12345678901234567890123"}})",
     "",
     {},
     {S, "M"},
     {},
     1},
    {"NumberBeyondDouble", R"({"analyzers":[{"v":1e400}]})", "invalid JSON"},
    {"LeadingZeroInLongInteger", R"({"analyzers":[{"v":012345678901234567890}]})", "invalid JSON"},
    {"EmptyPayload", "", "invalid JSON"},
    {"WhitespaceOnly", "  \n", "invalid JSON"},
    {"NotJSON", "hello world", "invalid JSON"},
    {"Truncated", R"({"meta":{"model":"M")", "invalid JSON"},
    {"MissingValue", R"({"meta":})", "invalid JSON"},
    {"TrailingData", R"({"meta":{}} x)", "invalid JSON"},
    {"SecondDocument", R"({}{})", "invalid JSON"},
    {"InvalidUTF8", "{\"meta\":{\"model\":\"\xff\"}}", "invalid JSON"},
    {"TopLevelArray", R"([{"meta":{}}])", "a frame must be a JSON object, got array"},
    {"TopLevelString", R"("frame")", "a frame must be a JSON object, got string"},
    {"TopLevelNumber", "42", "a frame must be a JSON object, got number"},
    {"TopLevelBool", "true", "a frame must be a JSON object, got boolean"},
    {"MetaString", R"({"meta":"VX-200"})", "\"meta\" must be a JSON object, got string"},
    {"MetaArray", R"({"meta":[]})", "\"meta\" must be a JSON object, got array"},
    {"AnalyzersNumbers", R"({"analyzers":[1,2]})",
     "\"analyzers\" entries must be JSON objects, got number at index 0"},
    {"AnalyzersMixed", R"({"analyzers":[{},null,"x"]})",
     "\"analyzers\" entries must be JSON objects, got string at index 2"},
    {"AnalyzersObject", R"({"analyzers":{}})", "\"analyzers\" must be a JSON array, got object"},
    {"AnalyzersNullsAndObjects", R"({"analyzers":[null,{"a":{"b":[]}},null]})", "", {}, {}, {}, 3},
    {"AnalyzersNull", R"({"analyzers":null,"meta":null,"timestamp":null})", ""},
    {"AnalyzersEmpty", R"({"analyzers":[]})", ""},
    {"KeysInOtherCase",
     R"({"TimeStamp":"t","ANALYZERS":[{}],"Meta":{"MODEL":"M","EqpSerialNumber":"S"}})",
     "",
     {S, "t"},
     {S, "M"},
     {S, "S"},
     1},
    {"LaterDuplicateWins", R"({"meta":{"model":"A"},"meta":{"model":"B"}})", "", {}, {S, "B"}},
    {"ExactKeyBeatsLaterVariant",
     R"({"meta":{"model":"A"},"Meta":{"model":"B"}})",
     "",
     {},
     {S, "A"}},
    {"ExactKeyBeatsEarlierVariant",
     R"({"META":{"model":"A"},"meta":{"model":"B"}})",
     "",
     {},
     {S, "B"}},
    {"LaterVariantWins", R"({"Meta":{"model":"A"},"META":{"model":"B"}})", "", {}, {S, "B"}},
    {"LaterNullEmptiesField", R"({"meta":{"model":"A"},"meta":null})", ""},
    {"BadTypeInDiscardedDuplicate", R"({"meta":{"model":"A"},"Meta":"x"})",
     "\"Meta\" must be a JSON object, got string"},
    {"MetaEntriesExactPreferred",
     R"({"meta":{"model":"A","MODEL":"B","EQPSERIALNUMBER":"X","eqpSerialNumber":"Y"}})",
     "",
     {},
     {S, "A"},
     {S, "Y"}},
    {"MetaEntriesLaterVariantWins", R"({"meta":{"MODEL":"A","Model":"B"}})", "", {}, {S, "B"}},
    {"NumbersStayNumbers",
     R"({"timestamp":1709630142,"meta":{"model":200,"eqpSerialNumber":4.5}})",
     "",
     {N, ""},
     {N, ""},
     {N, ""}},
    {"OtherTypesInMeta",
     R"({"meta":{"model":true,"eqpSerialNumber":{"a":1}},"timestamp":[]})",
     "",
     {EJSONType::Array, ""},
     {EJSONType::Bool, ""},
     {EJSONType::Object, ""}},
    {"NestedNulls",
     R"({"timestamp":null,"meta":{"model":null,"eqpSerialNumber":""}})",
     "",
     {},
     {},
     {S, ""}},
    {"EscapedStrings",
     R"({"meta":{"model":"V\u0058-\"2\\00","eqpSerialNumber":"\u00e9"}})",
     "",
     {},
     {S, "VX-\"2\\00"},
     {S, "\xc3\xa9"}},
};

// Lets gtest print the case name for a failing parameter instead of a byte dump of the struct.
void PrintTo(const TFrameCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeJSONBasicInfoTest : public testing::TestWithParam<TFrameCase> {};

// Text is compared for every type, so a non-string value must leave String empty; the actual type
// name is printed when the types differ.
void expectValue(const Parsers::TJSONValue& got, const TExpectedValue& want, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.Type, want.type) << Parsers::JSONTypeName(got.Type);
    EXPECT_EQ(got.String, want.text);
}

// Error cases only need to begin with the listed text: rfind from position 0 returns 0 exactly
// when c.error is a prefix.
TEST_P(DecodeJSONBasicInfoTest, DecodesOrRefuses) {
    const TFrameCase& c = GetParam();
    auto result = DecodeJSONBasicInfo(c.payload);
    if (!c.error.empty()) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().Error().rfind(c.error, 0), 0u) << result.error().Error();
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().Error();
    expectValue(result->Timestamp, c.timestamp, "timestamp");
    expectValue(result->Meta.Model, c.model, "model");
    expectValue(result->Meta.EqpSerialNumber, c.serial, "eqpSerialNumber");
    EXPECT_EQ(result->AnalyzerCount, c.analyzers);
}

// Test names come from the case names, which gtest requires to consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Frames, DecodeJSONBasicInfoTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeJSONBasicInfoReuseTest, LargeThenSmallFramesOnSeveralThreads) {
    // A frame with 2000 analyzer objects, decoded 50 times per thread alongside small and
    // truncated frames, on this thread and one other at once.
    std::string big = R"({"analyzers":[)";
    for (int i = 0; i < 2000; ++i) big += std::string(i ? "," : "") + R"({"k":"vvvvvvvvvv"})";
    big += R"(],"meta":{"model":"BIG","eqpSerialNumber":"S1"},"timestamp":"t"})";

    // Each thread records failures in its own vector, so no locking is needed; both are checked
    // after join.
    auto run = [&](std::vector<std::string>& failures) {
        for (int round = 0; round < 50; ++round) {
            auto large = DecodeJSONBasicInfo(big);
            if (!large.ok() || large->AnalyzerCount != 2000 || large->Meta.Model.String != "BIG") {
                failures.push_back("large frame");
            }
            // What a larger frame left in the reused buffer must not leak into a smaller one.
            auto small = DecodeJSONBasicInfo(R"({"meta":{"model":"m"}})");
            if (!small.ok() || small->Meta.Model.String != "m" || small->AnalyzerCount != 0) {
                failures.push_back("small frame");
            }
            // A lone brace must still be refused after successful decodes on the same thread.
            if (DecodeJSONBasicInfo("{").ok()) failures.push_back("truncated frame");
        }
    };
    std::vector<std::string> f1, f2;
    std::thread other([&] { run(f2); });
    run(f1);
    other.join();
    EXPECT_TRUE(f1.empty());
    EXPECT_TRUE(f2.empty());
}

}  // namespace
