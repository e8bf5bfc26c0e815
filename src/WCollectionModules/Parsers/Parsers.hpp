#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HError/Error.hpp"

namespace Parsers {

// The JSON type of a decoded value; Null stands for an absent key as well as a JSON null.
enum class EJSONType : uint8_t { Null, Bool, Number, String, Array, Object };

std::string_view JSONTypeName(EJSONType type) noexcept;

// One JSON value as far as the program reads it: its type, and its text when it is a string.
// Numbers are never turned into text.
struct TJSONValue {
    EJSONType Type = EJSONType::Null;
    std::string String;  // the decoded string when Type is String, else empty

    bool IsNonEmptyString() const noexcept { return Type == EJSONType::String && !String.empty(); }
};

// The entries of "meta" that the program reads; the others are checked for nothing and dropped.
struct TJSONMeta {
    TJSONValue Model;            // "model"
    TJSONValue EqpSerialNumber;  // "eqpSerialNumber"
};

// One analyzer frame. Only the shape of "analyzers" matters (an array of objects or nulls), so
// the record keeps the number of its entries, not their contents.
struct TJSONBasicInfo {
    TJSONValue Timestamp;           // "timestamp", any JSON value
    std::size_t AnalyzerCount = 0;  // entries of "analyzers"
    TJSONMeta Meta;                 // "meta"
};

// Decodes one frame. Keys are matched without regard to ASCII case, an exact match winning over
// a case variant and, among equals, the later key winning; this holds at the top level and for
// the entries of "meta". The whole payload must be one valid JSON document: a top-level null
// gives an empty record, any other non-object is refused. Safe from several threads: each reuses
// a parser of its own, so decoding allocates only for the texts it keeps.
HError::TResult<TJSONBasicInfo> DecodeJSONBasicInfo(std::string_view payload);

}  // namespace Parsers
