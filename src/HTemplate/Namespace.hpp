#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HTemplate/Context.hpp"
#include "HTemplate/Node.hpp"
#include "HTemplate/Parser.hpp"

namespace HTemplate {

// Everything a template set holds.
struct TNamespace {
    TFuncTable Funcs;
    std::map<std::string, std::shared_ptr<TTree>, std::less<>> Trees;

    // Guards what follows, and the escaper's writes into the trees' nodes. Nodes are written
    // once, when the first template that reaches them is escaped, and only read afterwards.
    std::mutex Mu;
    bool Executed = false;
    // Copies of templates escaped for a context other than element text, by mangled name.
    std::map<std::string, std::shared_ptr<TTree>, std::less<>> Derived;
    // Context at the end of each escaped template (mangled name).
    std::map<std::string, TContext, std::less<>> Output;
    // Templates executed so far: empty text when escaping succeeded, else the error.
    std::map<std::string, std::string, std::less<>> Escaped;

    const TTree* Lookup(std::string_view name) const {
        if (auto it = Trees.find(name); it != Trees.end()) return it->second.get();
        if (auto it = Derived.find(name); it != Derived.end()) return it->second.get();
        return nullptr;
    }
};

}  // namespace HTemplate
