// The analyzer frame decoder against a reference built on a second JSON parser: same verdict,
// same fields, whatever the duplicates and case variants of the keys.
#include <string>
#include <string_view>

#include "WCollectionModules/Parsers/Parsers.hpp"
#include "common/JsonTree.hpp"
#include "common/Registry.hpp"

namespace {

using Parsers::EJSONType;
using QuorvaneFuzz::Require;
using QuorvaneFuzz::TJsonNode;

// Nesting beyond this is refused by the decoder's parser and accepted by the reference one.
constexpr size_t kParserDepthLimit = 1000;

// Maps each kind of the second parser to the decoder's type enum; the final return is reached only
// for a kind outside the listed cases.
EJSONType kindOf(const TJsonNode& n) {
    switch (n.Kind) {
        case TJsonNode::EKind::Null:
            return EJSONType::Null;
        case TJsonNode::EKind::Bool:
            return EJSONType::Bool;
        case TJsonNode::EKind::Number:
            return EJSONType::Number;
        case TJsonNode::EKind::String:
            return EJSONType::String;
        case TJsonNode::EKind::Array:
            return EJSONType::Array;
        case TJsonNode::EKind::Object:
            return EJSONType::Object;
    }
    return EJSONType::Null;
}

// An exact key beats a case variant; among keys of the same kind the later one wins.
struct TPick {
    // The chosen value, null until some key is offered.
    const TJsonNode* Value = nullptr;
    // Whether the chosen value came from a key spelled exactly as the name.
    bool Exact = false;

    // Takes v when nothing is chosen yet, when key is exact, or when the current choice is not
    // exact. For example, with "Timestamp", then "timestamp", then "TIMESTAMP": the first is
    // taken, the exact second replaces it, and the third is a variant facing an exact choice, so
    // it is ignored.
    void Offer(std::string_view key, std::string_view name, const TJsonNode& v) {
        const bool exact = key == name;
        if (Value == nullptr || exact || !Exact) {
            Value = &v;
            Exact = exact;
        }
    }
};

// With no key chosen, the default value is returned; a string value carries its text, and every
// other kind carries its type alone.
Parsers::TJSONValue valueOf(const TPick& p) {
    Parsers::TJSONValue out;
    if (p.Value == nullptr) return out;
    out.Type = kindOf(*p.Value);
    if (out.Type == EJSONType::String) out.String = p.Value->String;
    return out;
}

// Non-string values carry no text from valueOf, so they match only when the decoder's String
// member is equal as well.
bool sameValue(const Parsers::TJSONValue& a, const Parsers::TJSONValue& b) {
    return a.Type == b.Type && a.String == b.String;
}

// The record the frame should decode to; false when it should be refused.
bool reference(const TJsonNode& root, Parsers::TJSONBasicInfo& out) {
    // A top-level null is accepted as an empty record.
    if (root.Kind == TJsonNode::EKind::Null) return true;
    if (root.Kind != TJsonNode::EKind::Object) return false;
    TPick timestamp, analyzers, meta;
    for (const auto& [key, value] : root.Members) {
        if (QuorvaneFuzz::EqualFoldASCII(key, "timestamp")) {
            timestamp.Offer(key, "timestamp", value);
        } else if (QuorvaneFuzz::EqualFoldASCII(key, "analyzers")) {
            // The shape is checked at every occurrence of the key, so a malformed case variant
            // refuses the frame even when an exact key would have been chosen.
            if (value.Kind == TJsonNode::EKind::Array) {
                for (const TJsonNode& item : value.Items) {
                    if (item.Kind != TJsonNode::EKind::Null &&
                        item.Kind != TJsonNode::EKind::Object) {
                        return false;
                    }
                }
            } else if (value.Kind != TJsonNode::EKind::Null) {
                return false;
            }
            analyzers.Offer(key, "analyzers", value);
        } else if (QuorvaneFuzz::EqualFoldASCII(key, "meta")) {
            // As with analyzers, every occurrence must be null or an object, whichever one is
            // chosen.
            if (value.Kind != TJsonNode::EKind::Null && value.Kind != TJsonNode::EKind::Object) {
                return false;
            }
            meta.Offer(key, "meta", value);
        }
    }
    out.Timestamp = valueOf(timestamp);
    // The count is the number of items in the chosen value, whether that value is an array or a
    // null.
    if (analyzers.Value != nullptr) out.AnalyzerCount = analyzers.Value->Items.size();
    if (meta.Value != nullptr) {
        // Model and serial are looked up only in the chosen meta object; any other meta occurrence
        // is ignored.
        TPick model, serial;
        for (const auto& [key, value] : meta.Value->Members) {
            if (QuorvaneFuzz::EqualFoldASCII(key, "model")) {
                model.Offer(key, "model", value);
            } else if (QuorvaneFuzz::EqualFoldASCII(key, "eqpSerialNumber")) {
                serial.Offer(key, "eqpSerialNumber", value);
            }
        }
        out.Meta.Model = valueOf(model);
        out.Meta.EqpSerialNumber = valueOf(serial);
    }
    return true;
}

int oneInput(const uint8_t* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto decoded = Parsers::DecodeJSONBasicInfo(payload);
    // Any refusal must carry a message, including refusals for inputs that are skipped below.
    if (!decoded) Require(!decoded.error().Error().empty(), "a refusal says why");

    const QuorvaneFuzz::TJsonParse tree = QuorvaneFuzz::ParseJsonKeepingDuplicates(payload);
    // Past this depth the two parsers disagree by design, so no verdict is compared.
    if (tree.MaxDepth > kParserDepthLimit) return 0;
    if (!tree.Root) {
        Require(!decoded, "text that is not JSON is refused");
        return 0;
    }
    Parsers::TJSONBasicInfo expected;
    const bool accept = reference(*tree.Root, expected);
    // The decoder must agree with the reference on acceptance before any field is compared.
    Require(accept == decoded.ok(),
            accept ? "a well-formed frame is accepted" : "a frame of the wrong shape is refused");
    if (!accept) return 0;
    const Parsers::TJSONBasicInfo& got = decoded.value();
    Require(sameValue(got.Timestamp, expected.Timestamp), "timestamp as the reference");
    Require(got.AnalyzerCount == expected.AnalyzerCount, "analyzer count as the reference");
    Require(sameValue(got.Meta.Model, expected.Meta.Model), "model as the reference");
    Require(sameValue(got.Meta.EqpSerialNumber, expected.Meta.EqpSerialNumber),
            "serial number as the reference");
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("frame_decoder", &oneInput);

}  // namespace
