// Request-body decoding through in-memory request and response objects, against a reference
// verdict worked out on a second JSON parser.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "HServerTools/ServerTools.hpp"
#include "common/JsonTree.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;
using QuorvaneFuzz::TJsonNode;

class TMemoryRequest : public HServerTools::IRequest {
  public:
    std::optional<std::string> ContentType;
    std::string Body;
    // Bytes handed out per ReadBody call; oneInput takes it from kPieces, so it is 1, 3, 64 or
    // 65536 and never zero.
    size_t Piece = 1;
    // When set, the read that follows the last body byte reports an error instead of the end of
    // the body.
    bool FailAtEnd = false;
    // Count of body bytes handed out so far; the content-type check requires it to stay zero for a
    // refused media type.
    size_t Read = 0;

    std::string_view Method() const override { return "POST"; }
    std::string_view Proto() const override { return "HTTP/1.1"; }
    std::string_view Path() const override { return "/api/v1/Explorer"; }
    std::string_view RawQuery() const override { return {}; }
    std::optional<std::string_view> Header(std::string_view name) const override {
        // Only Content-Type is answered, matched case-insensitively; it is absent whenever
        // ContentType is unset.
        if (!ContentType || !QuorvaneFuzz::EqualFoldASCII(name, "Content-Type")) {
            return std::nullopt;
        }
        return std::string_view(*ContentType);
    }
    std::string_view PathParam(std::string_view) const override { return {}; }
    HError::TResult<std::size_t> ReadBody(char* buf, std::size_t n) override {
        // The error is returned only once the whole body has been handed out, so every byte is
        // readable before the failure.
        if (Read == Body.size() && FailAtEnd) return HError::TError("connection reset by peer");
        // For example, a 10-byte body with Piece 3 and n of 4096 is handed out as 3, 3, 3 and 1
        // bytes, and then as 0 bytes or the error.
        const size_t k = std::min({n, Piece, Body.size() - Read});
        std::copy_n(Body.data() + Read, k, buf);
        Read += k;
        return k;
    }
};

// Records whether the decoder touched the response: HeadersSent turns true after any header,
// status or write.
class TMemoryWriter : public HServerTools::IResponseWriter {
  public:
    bool Touched = false;

    void SetHeader(std::string_view, std::string_view) override { Touched = true; }
    std::optional<std::string_view> GetHeader(std::string_view) const override {
        return std::nullopt;
    }
    void WriteHeader(int) override { Touched = true; }
    bool Write(std::string_view) override {
        Touched = true;
        return true;
    }
    bool HeadersSent() const override { return Touched; }
};

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isSpace(char c) {
    return isJSONSpace(c) || c == '\v' || c == '\f';
}

// An absent or empty header is not refused. The media type is the text before the first ';',
// trimmed of spaces, tabs, line breaks, \v and \f, and compared case-insensitively: "
// application/json ;" passes, while "application/json-patch+json" and "text/plain" are refused.
bool refusedContentType(const std::optional<std::string>& header) {
    if (!header || header->empty()) return false;
    std::string_view media = std::string_view(*header).substr(0, header->find(';'));
    while (!media.empty() && isSpace(media.front())) media.remove_prefix(1);
    while (!media.empty() && isSpace(media.back())) media.remove_suffix(1);
    return !QuorvaneFuzz::EqualFoldASCII(media, "application/json");
}

// A key the quoting leaves as it is, so that the message can be predicted letter for letter.
bool plainKey(std::string_view key) {
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

// Path and DirID start as "unset", so it is visible whether decoding stored anything. Msg is the
// whole expected refusal. MsgPrefix is used where only the start can be predicted, such as a
// message that goes on to a position.
struct TExpected {
    std::string Path = "unset";
    std::string DirID = "unset";
    std::string Msg;  // empty when the body is accepted
    std::string MsgPrefix;
};

// The first member that breaks the record's rules decides; the last string of a key wins.
void judgeRecord(const TJsonNode& root, TExpected& e) {
    // A top-level null is accepted and leaves both fields unset.
    if (root.Kind == TJsonNode::EKind::Null) return;
    if (root.Kind != TJsonNode::EKind::Object) {
        // The field name in this message is empty, because the whole value is what fails.
        e.MsgPrefix = "Request body contains an invalid value for the \"\" field (at position ";
        return;
    }
    for (const auto& [key, value] : root.Members) {
        // Keys are matched case-insensitively, so "path" and "PATH" both fill Path.
        std::string* field = QuorvaneFuzz::EqualFoldASCII(key, "Path")    ? &e.Path
                             : QuorvaneFuzz::EqualFoldASCII(key, "DirID") ? &e.DirID
                                                                          : nullptr;
        if (field == nullptr) {
            e.MsgPrefix = "Request body contains unknown field \"";
            // The exact message is expected only for a plain key; any other key is checked by its
            // prefix alone.
            if (plainKey(key)) e.Msg = e.MsgPrefix + key + "\"";
            return;
        }
        // A string overwrites any earlier value of the same field, and a null leaves the earlier
        // value in place.
        if (value.Kind == TJsonNode::EKind::String) {
            *field = value.String;
        } else if (value.Kind != TJsonNode::EKind::Null) {
            e.MsgPrefix = "Request body contains an invalid value for the \"";
            // For a key that is not plain, only the part of the message before the key is checked.
            if (plainKey(key)) e.MsgPrefix += key + "\" field (at position ";
            return;
        }
    }
}

// Indexes 0 to 5 of the flags' low bits; 6 takes the header from the input, and 7 leaves the
// header absent.
constexpr std::array<const char*, 6> kContentTypes = {
    "application/json", "Application/JSON; charset=utf-8", " application/json ;", "",
    "text/plain",       "application/json-patch+json"};
constexpr std::array<size_t, 4> kPieces = {1, 3, 64, 65536};

int oneInput(const uint8_t* data, size_t size) {
    // The first byte is consumed as flags, so an empty input carries nothing to test.
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    TMemoryRequest r;
    // Bits 0 to 2 choose the content type, bits 3 and 4 choose the piece size, and bit 5 sets
    // FailAtEnd.
    const unsigned ct = flags & 7;
    if (ct == 6) {
        // A header of the input's own, up to the first line feed.
        const size_t nl = rest.find('\n');
        r.ContentType = std::string(rest.substr(0, nl));
        // Without a line feed the whole remainder becomes the header, and the body is empty.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    } else if (ct < kContentTypes.size()) {
        r.ContentType = kContentTypes[ct];
    }
    r.Piece = kPieces[(flags >> 3) & 3];
    r.FailAtEnd = (flags & 0x20) != 0;
    r.Body = std::string(rest);

    TMemoryWriter w;
    TExpected got;
    // Binds each key name to the string in got that decoding fills.
    const HServerTools::TJSONStringField fields[] = {{"Path", &got.Path}, {"DirID", &got.DirID}};
    const auto err = HServerTools::DecodeJSONBody(w, r, fields);

    // Stays null when there is no error and also when the error is of another alternative.
    const auto* malformed = err ? std::get_if<HServerTools::MalformedRequest>(&*err) : nullptr;
    if (malformed) {
        Require(malformed->Status == 400 || malformed->Status == 413 || malformed->Status == 415,
                "a malformed request answers 400, 413 or 415");
        Require(!malformed->Msg.empty(), "a malformed request says why");
    }
    if (err) {
        // Decoding is all or nothing: a refused body must leave both fields as they started.
        Require(got.Path == "unset" && got.DirID == "unset", "a refused body stores nothing");
    }

    // The media type is judged before the body is read.
    if (refusedContentType(r.ContentType)) {
        Require(malformed && malformed->Status == 415 &&
                    malformed->Msg == "Content-Type header is not an application/json",
                "a foreign content type answers 415");
        Require(r.Read == 0, "the body of a foreign content type is not read");
        return 0;
    }
    Require(!malformed || malformed->Status != 415, "415 only for a foreign content type");
    // A failed read may surface as any kind of error, so only the presence of an error is
    // required.
    if (r.FailAtEnd) {
        Require(err.has_value(), "a body whose reading fails is never accepted");
        return 0;
    }
    // With the body read in full, a malformed-request error is the only kind allowed.
    Require(!err || malformed, "a body read in full gives no other error");

    const std::string& body = r.Body;
    // This also covers a zero-length body; \v and \f count as content here, not as space.
    if (std::all_of(body.begin(), body.end(), isJSONSpace)) {
        Require(malformed && malformed->Msg == "Request body must not be empty",
                "an empty body is refused as empty");
        return 0;
    }
    // The whole body judged as one value, or else its first value judged alone, the rest then
    // making it a second value.
    const QuorvaneFuzz::TJsonParse first =
        QuorvaneFuzz::ParseJsonKeepingDuplicates(body, /*firstValueOnly=*/true);
    // Even the first value fails to parse, so the body cannot be JSON.
    if (!first.Root) {
        Require(malformed && malformed->Status == 400 &&
                    malformed->Msg.starts_with("Request body contains badly-formed JSON"),
                "a body that is not JSON is refused as badly formed");
        return 0;
    }
    TExpected expected;
    judgeRecord(*first.Root, expected);
    // This is checked only when the first value fits the record. The whole body is parsed again as
    // a single value, and a failure means text follows the first value; for example, "{} {}"
    // parses first but not whole.
    if (expected.MsgPrefix.empty() && !QuorvaneFuzz::ParseJsonKeepingDuplicates(body).Root) {
        expected.Msg = "Request body must only contain a single JSON object";
    }

    // Neither an exact message nor a prefix is expected, so the body must be accepted.
    if (expected.MsgPrefix.empty() && expected.Msg.empty()) {
        Require(!err, "a body that fits the record is accepted");
        Require(got.Path == expected.Path && got.DirID == expected.DirID,
                "the last value of each key is stored");
        return 0;
    }
    Require(malformed && malformed->Status == 400, "a body that does not fit is refused with 400");
    // An exact message is compared in full; otherwise only its known beginning is compared.
    if (!expected.Msg.empty()) {
        Require(malformed->Msg == expected.Msg, "the refusal names the fault");
    } else {
        Require(malformed->Msg.starts_with(expected.MsgPrefix), "the refusal names the fault");
    }
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("decode_json_body", &oneInput);

}  // namespace
