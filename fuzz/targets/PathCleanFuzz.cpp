// Lexical path cleaning: the result is a fixed point, has the shape a clean path has, agrees
// with a plain reference and does not depend on a trailing separator or a step down and back.
#include <string>
#include <string_view>
#include <vector>

#include "HPath/Path.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;

// Splits on every '/', keeping empty elements: "/a//b/" gives "", "a", "", "b" and "", and an
// empty path gives one empty element.
std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The textbook stack walk over the elements.
std::string reference(std::string_view path) {
    // A rooted path drops any ".." that would climb above the root, while a relative path keeps
    // its leading "..".
    const bool rooted = path.starts_with('/');
    std::vector<std::string_view> stack;
    for (std::string_view e : elements(path)) {
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A ".." cancels a preceding name, but never a ".." already on the stack.
            if (!stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else if (!rooted) {
                stack.push_back(e);
            }
            continue;
        }
        stack.push_back(e);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i > 0) out += '/';
        out += stack[i];
    }
    // An empty result is spelled ".", as in "a/.." becoming ".".
    return out.empty() ? "." : out;
}

void checkShape(const std::string& c, bool rooted) {
    Require(!c.empty(), "a clean path is never empty");
    Require(c.starts_with('/') == rooted, "cleaning keeps a path rooted or relative");
    if (c == "/" || c == ".") return;
    Require(!c.ends_with('/'), "no trailing separator");
    const std::vector<std::string_view> parts =
        elements(rooted ? std::string_view(c).substr(1) : c);
    // Turns true at the first name, and any ".." after it fails the check; "../../a" passes and
    // "a/.." fails.
    bool pastDotDot = false;
    for (std::string_view e : parts) {
        Require(!e.empty(), "no repeated separator");
        Require(e != ".", "no . element");
        if (e == "..") {
            Require(!rooted, "no .. below the root");
            Require(!pastDotDot, ".. only at the start of a relative path");
        } else {
            pastDotDot = true;
        }
    }
}

int oneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const std::string c = HPath::Clean(path);
    const bool rooted = path.starts_with('/');

    checkShape(c, rooted);
    Require(HPath::Clean(c) == c, "cleaning is idempotent");
    Require(c == reference(path), "cleaning agrees with the reference walk");
    // The empty path is skipped, since appending "/" to it would make a rooted path and change the
    // answer.
    if (!path.empty()) {
        Require(HPath::Clean(path + "/") == c, "a trailing separator changes nothing");
        Require(HPath::Clean(path + "/x/..") == c, "a step down and back changes nothing");
        Require(HPath::Clean(path + "//./") == c, "empty and . elements change nothing");
    }

    const std::string base = HPath::Base(path);
    Require(!base.empty(), "a base is never empty");
    // A base holds no separator, except the single "/" of the root.
    Require(base == "/" || base.find('/') == std::string::npos, "a base is one element");
    Require(base == HPath::Base(c), "the base is that of the clean path");
    // The root is exempt, because Base gives "/" for it and "/" ends nothing else.
    Require(c == "/" || c.ends_with(base), "the base ends the clean path");
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("path_clean", &oneInput);

}  // namespace
