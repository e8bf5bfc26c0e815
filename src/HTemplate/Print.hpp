#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "HTemplate/Template.hpp"

namespace HTemplate {

// Decodes the UTF-8 sequence at s[i]; an invalid byte decodes as U+FFFD of length 1.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune);
void AppendRune(std::string& out, uint32_t rune);

// The text in double quotes with Go-style escapes ("a\"b\n").
std::string GoQuote(std::string_view s);
void AppendGoQuote(std::string& out, std::string_view s);

// Go's truth of a value: false, 0, "", an empty list or record and absent are false.
bool Truth(const TValue& v);

// Name of a value's kind for messages ("string", "int", "list", ...).
std::string_view KindName(const TValue& v);

// The %v form of a value: text as is, lists as [a b], records as {a b}, absent as <nil>.
void AppendValue(std::string& out, const TValue& v);

// The print function: operands side by side, with a space between two that are not text.
void AppendPrint(std::string& out, std::span<const TValue* const> args);
// The println function: operands separated by spaces, then a line feed.
void AppendPrintln(std::string& out, std::span<const TValue* const> args);
// The printf function with the verbs %v %s %d %q %x %X %o %b %c %t and %%, flags, width and
// precision; a verb that does not fit its operand prints as %!d(string=abc).
void AppendPrintf(std::string& out, std::string_view format, std::span<const TValue* const> args);

// Compact JSON of a value; inside strings <, >, & and ' become \u003c, \u003e, \u0026 and
// \u0027, the line separators U+2028 and U+2029 are escaped and invalid UTF-8 becomes U+FFFD.
void AppendJSON(std::string& out, const TValue& v);

}  // namespace HTemplate
