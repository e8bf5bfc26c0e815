/*
 * Decodes one analyzer frame into the few fields the program reads, using a simdjson DOM parser
 * and padded buffer kept per thread. A first parse that fails with a number error is retried on a
 * copy whose long integers gain a decimal point. The top-level keys, then the entries of "meta",
 * are scanned once. TCandidate keeps the winning occurrence of each wanted key, and toValue copies
 * it out, so the record holds no view into buffers that the thread's next call reuses.
 */
#include "WCollectionModules/Parsers/Parsers.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

namespace Parsers {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Folds simdjson's three numeric kinds into Number; the return after the switch covers only a
// value outside the enumeration.
EJSONType typeOf(const element& e) noexcept {
    switch (e.type()) {
        case element_type::ARRAY:
            return EJSONType::Array;
        case element_type::OBJECT:
            return EJSONType::Object;
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return EJSONType::Number;
        case element_type::STRING:
            return EJSONType::String;
        case element_type::BOOL:
            return EJSONType::Bool;
        case element_type::NULL_VALUE:
            return EJSONType::Null;
    }
    return EJSONType::Null;
}

// Folds ASCII letters only, so bytes from 0x80 up must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The key chosen for one field so far: an exact key beats a case variant, a later key an
// earlier one of the same kind.
struct TCandidate {
    element value;
    bool found = false;
    bool exact = false;

    void Offer(std::string_view key, std::string_view name, const element& v) {
        const bool isExact = key == name;
        // Replaces the kept value when none is kept yet, when the new key is exact, or when the
        // kept one is only a variant. Given "Timestamp", "timestamp", "TIMESTAMP" in that order,
        // the first is kept, the second replaces it as exact, and the third is refused.
        if (!found || isExact || !exact) {
            value = v;
            found = true;
            exact = isExact;
        }
    }
};

TJSONValue toValue(const TCandidate& c) {
    TJSONValue out;
    if (!c.found) return out;
    out.Type = typeOf(c.value);
    if (out.Type == EJSONType::String) out.String = std::string_view(c.value.get_string().value());
    return out;
}

HError::TError typeError(std::string_view key, std::string_view expected, const element& got) {
    return HError::TError(
        fmt::format("\"{}\" must be a JSON {}, got {}", key, expected, JSONTypeName(typeOf(got))));
}

// Held once per thread through the thread_local below: the parser keeps its capacity and the
// buffer only grows, so later calls reuse their memory.
struct TThreadState {
    simdjson::dom::parser parser;
    std::vector<char> padded;
};

}  // namespace

std::string_view JSONTypeName(EJSONType type) noexcept {
    switch (type) {
        case EJSONType::Null:
            return "null";
        case EJSONType::Bool:
            return "boolean";
        case EJSONType::Number:
            return "number";
        case EJSONType::String:
            return "string";
        case EJSONType::Array:
            return "array";
        case EJSONType::Object:
            return "object";
    }
    return "null";
}

namespace {

// simdjson refuses integers beyond 64 bits (as a number error), which JSON allows. Such a token
// gets a ".0" so the second reading takes it as a floating-point number; the payload itself is
// never changed.
std::string widenBigIntegers(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 16);
    for (size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
            // Takes the closing quote, or stops at the end of an unterminated string.
            j = std::min(j + 1, in.size());
            out.append(in.substr(i, j - i));
            i = j;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i;
            bool integer = true;
            size_t digits = 0;
            for (; j < in.size(); ++j) {
                const char d = in[j];
                if (d >= '0' && d <= '9') {
                    ++digits;
                } else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-') {
                    // A '.', an exponent or a sign makes the token non-integer, except a minus in
                    // its first place: "-123" stays an integer, "1e25" does not.
                    integer = integer && d == '-' && j == i;
                } else {
                    break;
                }
            }
            out.append(in.substr(i, j - i));
            // An integer token of 20 or more digits gets ".0": 99999999999999999999 becomes
            // 99999999999999999999.0, while shorter ones are copied as they are.
            if (integer && digits >= 20) out.append(".0");
            i = j;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace

HError::TResult<TJSONBasicInfo> DecodeJSONBasicInfo(std::string_view payload) {
    thread_local TThreadState state;

    // simdjson reads up to SIMDJSON_PADDING bytes past the end; a reused buffer spares the
    // parser a padded copy of its own for every frame.
    auto parse = [](std::string_view text, element& root) {
        // The memset below zeroes the padding after every frame, since a reused buffer still holds
        // bytes from an earlier one.
        if (state.padded.size() < text.size() + simdjson::SIMDJSON_PADDING) {
            state.padded.resize(text.size() + simdjson::SIMDJSON_PADDING);
        }
        // Skipped for an empty payload, whose data pointer may be null.
        if (!text.empty()) std::memcpy(state.padded.data(), text.data(), text.size());
        std::memset(state.padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
        // The final false tells the parser the buffer is already padded, so it reads it in place
        // instead of copying it.
        return state.parser.parse(state.padded.data(), text.size(), false).get(root);
    };

    element root;
    auto err = parse(payload, root);
    // Only a number error triggers the second reading; the widened temporary is copied into the
    // thread's buffer before it goes away.
    if (err == simdjson::NUMBER_ERROR) err = parse(widenBigIntegers(payload), root);
    if (err) return HError::TError(fmt::format("invalid JSON: {}", simdjson::error_message(err)));

    TJSONBasicInfo info;
    if (root.is_null()) return info;
    simdjson::dom::object top;
    if (root.get_object().get(top)) {
        return HError::TError(
            fmt::format("a frame must be a JSON object, got {}", JSONTypeName(typeOf(root))));
    }

    TCandidate timestamp, analyzers, meta;
    for (auto field : top) {
        const std::string_view key = field.key;
        if (equalsIgnoreCase(key, "timestamp")) {
            timestamp.Offer(key, "timestamp", field.value);
        } else if (equalsIgnoreCase(key, "analyzers")) {
            // Every occurrence must have the right shape, whichever one is kept.
            simdjson::dom::array entries;
            // A null occurrence passes unchecked and, if it is the one kept, leaves AnalyzerCount
            // at zero.
            if (!field.value.is_null()) {
                if (field.value.get_array().get(entries)) {
                    return typeError(key, "array", field.value);
                }
                std::size_t index = 0;
                for (element entry : entries) {
                    if (!entry.is_null() && !entry.is_object()) {
                        return HError::TError(
                            fmt::format("\"{}\" entries must be JSON objects, got {} at index {}",
                                        key, JSONTypeName(typeOf(entry)), index));
                    }
                    ++index;
                }
            }
            analyzers.Offer(key, "analyzers", field.value);
        } else if (equalsIgnoreCase(key, "meta")) {
            // Any type but null or object refuses the whole frame, even for an occurrence that a
            // later exact "meta" would replace.
            if (!field.value.is_null() && !field.value.is_object()) {
                return typeError(key, "object", field.value);
            }
            meta.Offer(key, "meta", field.value);
        }
    }

    info.Timestamp = toValue(timestamp);
    if (analyzers.found && analyzers.value.is_array()) {
        info.AnalyzerCount = simdjson::dom::array(analyzers.value).size();
    }
    if (meta.found && meta.value.is_object()) {
        TCandidate model, serial;
        // Only a kept object is searched. model and eqpSerialNumber may be of any JSON type here:
        // only their type, and the text of a string, is recorded.
        for (auto entry : simdjson::dom::object(meta.value)) {
            const std::string_view key = entry.key;
            if (equalsIgnoreCase(key, "model")) {
                model.Offer(key, "model", entry.value);
            } else if (equalsIgnoreCase(key, "eqpSerialNumber")) {
                serial.Offer(key, "eqpSerialNumber", entry.value);
            }
        }
        info.Meta.Model = toValue(model);
        info.Meta.EqpSerialNumber = toValue(serial);
    }
    return info;
}

}  // namespace Parsers
