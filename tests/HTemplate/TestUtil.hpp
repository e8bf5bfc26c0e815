/*
 * Helper for the syntax tests: each Render call builds its own template set, registers basePath,
 * parses one text, runs it, and returns the output or the error text.
 */
#pragma once

#include <string>
#include <string_view>

#include "HTemplate/Template.hpp"

namespace HTemplateTest {

struct TRendered {
    bool Ok = false;
    std::string Out;  // what the writer received
    std::string Err;
};

// Parses `text` as template `name` (with basePath prefixing "/rec"), runs it, collects output.
inline TRendered Render(std::string_view text, const HTemplate::TValue& data,
                        std::string_view name = "page") {
    HTemplate::TTemplateSet set;
    set.Func("basePath",
             [](std::span<const HTemplate::TValue> args) -> HError::TResult<HTemplate::TValue> {
                 // Rejects any argument count other than one and any non-string argument.
                 if (args.size() != 1 || !args[0].Text())
                     return HError::TError("basePath takes one string");
                 return HTemplate::TValue("/rec" + *args[0].Text());
             });
    TRendered r;
    if (auto p = set.ParseText(name, text); !p) {
        r.Err = p.error().Error();
        return r;
    }
    auto e = set.Execute(name, data, [&](std::string_view s) {
        r.Out += s;
        return true;
    });
    r.Ok = e.ok();
    if (!e) r.Err = e.error().Error();
    return r;
}

}  // namespace HTemplateTest
