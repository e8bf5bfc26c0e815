#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuorvaneFuzz {

// A JSON value that keeps every member of an object, duplicates included, in text order: the
// decoders under test choose among duplicate and case-variant keys, so the reference must see
// them all.
struct TJsonMember;
struct TJsonNode {
    enum class EKind { Null, Bool, Number, String, Array, Object };
    EKind Kind = EKind::Null;
    std::string String;
    std::vector<TJsonMember> Members;
    std::vector<TJsonNode> Items;
};

struct TJsonMember {
    std::string Key;
    TJsonNode Value;
};

struct TJsonParse {
    std::optional<TJsonNode> Root;  // empty when the text is not exactly one JSON value
    size_t MaxDepth = 0;            // deepest nesting of arrays and objects seen
};

// RFC 8259 text without a byte-order mark: one value with white space around it, or with
// firstValueOnly, one value at the start whatever follows it.
TJsonParse ParseJsonKeepingDuplicates(std::string_view text, bool firstValueOnly = false);

bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace QuorvaneFuzz
