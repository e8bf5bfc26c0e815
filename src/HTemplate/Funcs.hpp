#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "HTemplate/Template.hpp"

namespace HTemplate {

// The functions every template set knows. A registered function of the same name wins.
enum class EBuiltin : uint8_t {
    None,  // a registered function
    And,
    Or,
    Not,
    Len,
    Index,
    Print,
    Printf,
    Println,
    Html,
    Js,
    UrlQuery,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
};

// The builtin of that name, or None.
EBuiltin FindBuiltin(std::string_view name);

// Runs a builtin other than and/or (which the executor evaluates lazily) on evaluated
// arguments. The result is either `owned` or, for index, a value inside args[0]; on failure
// `err` holds the text and the result is null.
const TValue* CallBuiltin(EBuiltin f, std::string_view name, std::span<const TValue* const> args,
                          TValue& owned, std::string& err);

}  // namespace HTemplate
