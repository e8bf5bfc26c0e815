/*
 * Drives HServerTools::DecodeJSONBody through a table of request bodies and a few targeted tests,
 * checking which error kind, HTTP status and message each body yields. The decode helper builds a
 * TFakeRequest that hands out the body in 4096-byte pieces. It binds the string fields Path and
 * DirID of a TRecord and returns the error, the record and how many bytes the request gave out.
 * The table test compares messages with matchesPattern, where '#' matches any position number.
 * Separate tests cover key case, Content-Type, the size limit, read failures and how close a
 * reported position lies to the fault.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "HServerTools/FakeHttp.hpp"
#include "HServerTools/ServerTools.hpp"

namespace {

using HServerTools::DecodeJSONBody;
using HServerTools::MalformedRequest;
using HServerToolsTest::TFakeRequest;
using HServerToolsTest::TFakeWriter;

// Both fields start as "unset", so a test can tell a stored value, even an empty one, from a field
// the decoder left alone.
struct TRecord {
    std::string Path = "unset";
    std::string DirID = "unset";
};

// err is empty when the body was accepted. bytesRead is copied from the fake request after
// decoding, so tests can check how far the body was consumed.
struct TOutcome {
    std::optional<HServerTools::TDecodeError> err;
    TRecord rec;
    size_t bytesRead = 0;
};

// A contentType of nullopt sends no Content-Type header at all, which is a different case from an
// empty one. failAfterBody, when set, makes every read after the whole body fail with that text
// instead of returning 0.
TOutcome decode(std::string body, std::optional<std::string> contentType = "application/json",
                std::optional<std::string> failAfterBody = std::nullopt) {
    TFakeRequest r;
    r.body = std::move(body);
    // A larger piece than the fake's default of 7 keeps the limit-sized bodies to far fewer
    // ReadBody calls.
    r.piece = 4096;
    r.failAfterBody = std::move(failAfterBody);
    if (contentType) r.headers["content-type"] = *contentType;
    TFakeWriter w;
    TOutcome out;
    // The field table holds pointers into out.rec, so out must outlive the decode; it does, since
    // DecodeJSONBody returns before out is returned.
    const HServerTools::TJSONStringField fields[] = {{"Path", &out.rec.Path},
                                                     {"DirID", &out.rec.DirID}};
    out.err = DecodeJSONBody(w, r, fields);
    out.bytesRead = r.bytesRead;
    return out;
}

// name becomes the gtest parameter name through the lambda at the end of the instantiation, so it
// must be a unique identifier.
struct TCase {
    const char* name;
    std::string body;
    int status;           // 0: accepted
    const char* message;  // '#' stands for a decimal number
};

// The message with every '#' of the pattern matched by one or more digits.
bool matchesPattern(std::string_view msg, std::string_view pattern) {
    // m walks the message while the pattern is walked once. A '#' consumes the longest run of
    // digits and fails if there is none; every other pattern character must equal the next message
    // character. Example: "at #)" against "at 12)" consumes "12" at '#', then ')' matches and m
    // reaches the end, so the result is true; against "at )" the '#' finds no digit and the result
    // is false.
    size_t m = 0;
    for (char c : pattern) {
        if (c == '#') {
            size_t start = m;
            while (m < msg.size() && std::isdigit(static_cast<unsigned char>(msg[m]))) ++m;
            if (m == start) return false;
        } else if (m >= msg.size() || msg[m++] != c) {
            return false;
        }
    }
    // Requiring m at the end rejects a message with extra text after the pattern, so matching a
    // prefix is not enough.
    return m == msg.size();
}

// The number after "position " in a message, -1 when there is none.
int positionIn(const std::string& msg) {
    // 9 is the length of "position ", so atoi starts at the first digit and stops at the next
    // non-digit: "(at position 10)" gives 10.
    size_t p = msg.find("position ");
    return p == std::string::npos ? -1 : std::atoi(msg.c_str() + p + 9);
}

class DecodeJSONBodyTable : public ::testing::TestWithParam<TCase> {};

// An accepted case checks only that no error came back. A refused case must be a MalformedRequest
// whose Status matches, whose Msg fits the pattern, whose Error() equals Msg, and which left Path
// unset.
TEST_P(DecodeJSONBodyTable, ClassifiesLikeTheTable) {
    const TCase& c = GetParam();
    TOutcome out = decode(c.body);
    if (c.status == 0) {
        EXPECT_FALSE(out.err.has_value());
        return;
    }
    ASSERT_TRUE(out.err.has_value());
    // get_if yields null when the decoder returned another error kind, such as a read failure, and
    // the ASSERT then stops before mr is used.
    auto* mr = std::get_if<MalformedRequest>(&*out.err);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->Status, c.status);
    EXPECT_TRUE(matchesPattern(mr->Msg, c.message)) << mr->Msg;
    EXPECT_EQ(mr->Error(), mr->Msg);
    EXPECT_EQ(out.rec.Path, "unset") << "nothing is stored from a refused body";
}

// The '#' stands for the position number; PositionsPointAtTheFault bounds its value separately.
const std::string kBadlyAt = "Request body contains badly-formed JSON (at position #)";
const std::string kInvalidPath =
    R"(Request body contains an invalid value for the "Path" field (at position #))";
// The empty field name is what the decoder reports when the top-level value is not an object.
const std::string kInvalidTop =
    R"(Request body contains an invalid value for the "" field (at position #))";
const std::string kSingle = "Request body must only contain a single JSON object";

// Bodies that stop mid-value expect the message without a position, while faults inside complete
// text carry one. Between an unknown key and a wrong type, whichever comes first in the body
// decides. A later syntax fault or an early end overrides both, as the *Wins cases show. Trailing
// white space is accepted, but any further value, even after null, is refused. The unknown key Foo
// is reported without looking inside its object.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeJSONBodyTable,
    ::testing::Values(
        TCase{"Empty", "", 400, "Request body must not be empty"},
        TCase{"WhiteSpaceOnly", " \n\t\r ", 400, "Request body must not be empty"},
        TCase{"StopsInsideString", R"({"Path":"/Ho)", 400,
              "Request body contains badly-formed JSON"},
        TCase{"StopsAfterKey", R"({"Path")", 400, "Request body contains badly-formed JSON"},
        TCase{"StopsInsideLiteral", R"({"Path":nu)", 400,
              "Request body contains badly-formed JSON"},
        TCase{"MissingColon", R"({"Path" "x"})", 400, kBadlyAt.c_str()},
        TCase{"TrailingComma", R"({"Path":"x",})", 400, kBadlyAt.c_str()},
        TCase{"ByteOrderMark", "\xEF\xBB\xBF{}", 400, kBadlyAt.c_str()},
        TCase{"NumberForString", R"({"Path":12})", 400, kInvalidPath.c_str()},
        TCase{"ObjectForString", R"({"Path":{"a":"b"}})", 400, kInvalidPath.c_str()},
        TCase{"BoolForString", R"({"DirID":"a","Path":true})", 400, kInvalidPath.c_str()},
        TCase{"TopLevelArray", R"(["Path"])", 400, kInvalidTop.c_str()},
        TCase{"TopLevelString", R"("x")", 400, kInvalidTop.c_str()},
        TCase{"TopLevelNumber", "5", 400, kInvalidTop.c_str()},
        TCase{"UnknownField", R"({"Path":"x","Foo":1})", 400,
              R"(Request body contains unknown field "Foo")"},
        TCase{"UnknownFieldEscaped", R"({"a\"b":1})", 400,
              R"(Request body contains unknown field "a\"b")"},
        TCase{"UnknownBeforeWrongType", R"({"Foo":1,"Path":2})", 400,
              R"(Request body contains unknown field "Foo")"},
        TCase{"WrongTypeBeforeUnknown", R"({"Path":2,"Foo":1})", 400, kInvalidPath.c_str()},
        TCase{"SyntaxAfterUnknownWins", R"({"Foo":1,"Path":"x" "y"})", 400, kBadlyAt.c_str()},
        TCase{"EndAfterWrongTypeWins", R"({"Path":1,"DirID":"x)", 400,
              "Request body contains badly-formed JSON"},
        TCase{"SecondEmptyObject", R"({"Path":"x"}{})", 400, kSingle.c_str()},
        TCase{"StrayCharacters", R"({"Path":"x"} x)", 400, kSingle.c_str()},
        TCase{"SecondValueAfterNull", "null []", 400, kSingle.c_str()},
        TCase{"WhiteSpaceAfter", "{\"Path\":\"x\"}\n \t\r\n", 0, ""},
        TCase{"NestedUnknownIsSkipped", R"({"Foo":{"Path":1}})", 400,
              R"(Request body contains unknown field "Foo")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys match field names without regard to case, and a later duplicate key overwrites the earlier
// value. A JSON null, whether as a member or as the whole body, is accepted without storing
// anything.
TEST(DecodeJSONBody, StoresDeclaredMembersMatchingKeysWithoutRegardToCase) {
    TOutcome out = decode(R"({"path":"/Home/Data/","DIRID":"data"})");
    ASSERT_FALSE(out.err.has_value());
    EXPECT_EQ(out.rec.Path, "/Home/Data/");
    EXPECT_EQ(out.rec.DirID, "data");

    out = decode(R"({"Path":"first","path":"second","DirID":"d"})");
    ASSERT_FALSE(out.err.has_value());
    EXPECT_EQ(out.rec.Path, "second") << "the later duplicate wins";

    out = decode(R"({"Path":null,"DirID":"d"})");
    ASSERT_FALSE(out.err.has_value());
    EXPECT_EQ(out.rec.Path, "unset") << "a null member leaves its field alone";
    EXPECT_EQ(out.rec.DirID, "d");

    out = decode("null");
    ASSERT_FALSE(out.err.has_value());
    EXPECT_EQ(out.rec.Path, "unset");
    EXPECT_EQ(out.rec.DirID, "unset");
}

// Each refused media type must give 415 with bytesRead still 0, showing that the check runs before
// any ReadBody call; "application/jsonx" shows that the type is not matched as a prefix. An absent
// or empty header is accepted, and so is the type with surrounding spaces, upper case and a
// charset parameter.
TEST(DecodeJSONBody, ContentTypeIsCheckedBeforeTheBodyIsRead) {
    for (const char* ct : {"text/plain", "application/json-patch+json",
                           "application/x-www-form-urlencoded", "application/jsonx"}) {
        TOutcome out = decode(R"({"Path":"x"})", ct);
        ASSERT_TRUE(out.err.has_value()) << ct;
        auto* mr = std::get_if<MalformedRequest>(&*out.err);
        ASSERT_NE(mr, nullptr);
        EXPECT_EQ(mr->Status, 415);
        EXPECT_EQ(mr->Msg, "Content-Type header is not an application/json");
        EXPECT_EQ(out.bytesRead, 0u) << ct;
    }
    for (std::optional<std::string> ct :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{" APPLICATION/JSON ; charset=UTF-8"}}) {
        TOutcome out = decode(R"({"Path":"x"})", ct);
        EXPECT_FALSE(out.err.has_value()) << ct.value_or("(absent)");
        EXPECT_EQ(out.rec.Path, "x");
    }
}

TEST(DecodeJSONBody, LimitOfOneMebibyte) {
    const size_t limit = HServerTools::kMaxJSONBody;
    // Builds a body of exactly size bytes. head is 9 bytes and tail 2, so the value holds size -
    // 11 'a's, which is why Path must have limit - 11 characters.
    auto objectOfSize = [](size_t size) {
        std::string head = R"({"Path":")", tail = R"("})";
        return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };

    TOutcome exact = decode(objectOfSize(limit));
    EXPECT_FALSE(exact.err.has_value());
    EXPECT_EQ(exact.rec.Path.size(), limit - 11);

    // One byte over the limit turns acceptance into 413.
    TOutcome over = decode(objectOfSize(limit + 1));
    ASSERT_TRUE(over.err.has_value());
    auto* mr = std::get_if<MalformedRequest>(&*over.err);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->Status, 413);
    EXPECT_EQ(mr->Msg, "Request body must not be larger than 1MB");

    // The object ends well within the limit and the excess is only spaces, yet the result is the
    // single-object 400 and not 413. A body that runs over the limit after a complete object is
    // reported that way.
    TOutcome early = decode(R"({"Path":"x"})" + std::string(limit, ' '));
    ASSERT_TRUE(early.err.has_value());
    mr = std::get_if<MalformedRequest>(&*early.err);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->Status, 400);
    EXPECT_EQ(mr->Msg, "Request body must only contain a single JSON object");

    // Spaces alone past the limit give 413 rather than the empty-body message, so the size is
    // checked before emptiness.
    TOutcome spaces = decode(std::string(limit + 1, ' '));
    mr = std::get_if<MalformedRequest>(&*spaces.err);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->Status, 413);

    // The fake never returns more than was asked, so this bounds the total the decoder requests,
    // whatever the piece size.
    TOutcome huge = decode(objectOfSize(3 * limit));
    EXPECT_LE(huge.bytesRead, limit + 1) << "never reads more than one byte past the limit";
}

// A failure that arrives while the value is still open comes back as the HError::TError itself.
// After a complete object, the failed read is reported as the single-object 400 instead.
TEST(DecodeJSONBody, ReadFailures) {
    TOutcome mid = decode(R"({"Path":"x)", "application/json", "connection reset by peer");
    ASSERT_TRUE(mid.err.has_value());
    auto* err = std::get_if<HError::TError>(&*mid.err);
    ASSERT_NE(err, nullptr) << "a failed read inside the value is passed on unchanged";
    EXPECT_EQ(err->Error(), "connection reset by peer");

    TOutcome after = decode(R"({"Path":"x"})", "application/json", "connection reset by peer");
    ASSERT_TRUE(after.err.has_value());
    auto* mr = std::get_if<MalformedRequest>(&*after.err);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->Msg, "Request body must only contain a single JSON object");
}

// The checks use ranges rather than exact offsets, allowing the position to fall at the start of
// the faulty token, inside it, or just past it.
TEST(DecodeJSONBody, PositionsPointAtTheFault) {
    auto message = [](const std::string& body) {
        TOutcome out = decode(body);
        // std::get throws if the error is not a MalformedRequest, and gtest reports that as a
        // failure.
        return std::get<MalformedRequest>(*out.err).Msg;
    };
    // {"Path" "x"}: the fault is the second string, bytes 8 to 10.
    const int syntax = positionIn(message(R"({"Path" "x"})"));
    EXPECT_GE(syntax, 8);
    EXPECT_LE(syntax, 11);
    // {"DirID":"a","Path":1234}: the number ends at offset 24.
    const int type = positionIn(message(R"({"DirID":"a","Path":1234})"));
    EXPECT_GE(type, 20);
    EXPECT_LE(type, 25);
}

}  // namespace
