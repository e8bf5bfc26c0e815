/*
 * Implements the template set on top of a shared namespace: looking up record fields, reading
 * template files, parsing text into named trees and executing one tree by name. Parsing and
 * execution share the namespace under its mutex. The first Execute marks the set as executed,
 * which refuses any later parse. Each name is escaped once on first execution and the outcome is
 * cached: an empty string for success, otherwise the error message. The tree then runs outside the
 * lock through ExecuteTree.
 */
#include "HTemplate/Template.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "HPath/Path.hpp"
#include "HTemplate/Escaper.hpp"
#include "HTemplate/Exec.hpp"
#include "HTemplate/Namespace.hpp"
#include "HTemplate/Parser.hpp"
#include "HTemplate/Print.hpp"

namespace HTemplate {

// Linear scan in declaration order, so with duplicate keys the first field wins; a value that is
// not a record gives nullptr.
const TValue* TValue::Field(std::string_view name) const {
    const TRecord* r = Record();
    if (!r) return nullptr;
    for (const auto& [key, value] : *r)
        if (key == name) return &value;
    return nullptr;
}

struct TTemplateSet::TImpl : TNamespace {};

namespace {

// strerror text with its first letter lowered to match the lower-case messages built around it.
std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Reads the whole file in 16 KB chunks and retries reads interrupted by a signal; the descriptor
// is closed on every path once open succeeds.
HError::TResult<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return HError::TError(fmt::format("open {}: {}", path, errnoText(errno)));
    std::string content;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int err = errno;
            ::close(fd);
            return HError::TError(fmt::format("read {}: {}", path, errnoText(err)));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

TTemplateSet::TTemplateSet() : impl_(std::make_unique<TImpl>()) {}
TTemplateSet::~TTemplateSet() = default;
TTemplateSet::TTemplateSet(TTemplateSet&&) noexcept = default;
TTemplateSet& TTemplateSet::operator=(TTemplateSet&&) noexcept = default;

void TTemplateSet::Func(std::string name, TFunction fn) {
    // impl_ is null in a moved-from set, so it is recreated here and in ParseText.
    if (!impl_) impl_ = std::make_unique<TImpl>();
    impl_->Funcs[std::move(name)] = std::make_shared<const TFunction>(std::move(fn));
}

HError::TStatus TTemplateSet::ParseText(std::string_view name, std::string_view text) {
    if (!impl_) impl_ = std::make_unique<TImpl>();
    std::lock_guard lock(impl_->Mu);
    // Escaping has already been worked out from the current trees, so new or replaced trees would
    // not be covered by it.
    if (impl_->Executed) return HError::TError("html/template: cannot Parse after Execute");
    // Parse receives the registered functions, so a function registered after this call is not
    // visible to this text.
    auto trees = Parse(name, text, impl_->Funcs);
    if (!trees) return trees.error();
    for (auto& tree : trees.value()) {
        // operator[] creates a null slot for a new name, so the first definition of a name is
        // always stored.
        auto& slot = impl_->Trees[tree->Name];
        // An empty definition does not replace one that has content.
        if (slot && tree->IsEmpty()) continue;
        slot = std::move(tree);
    }
    return {};
}

HError::TStatus TTemplateSet::ParseFiles(std::span<const std::string> filenames) {
    if (filenames.empty())
        return HError::TError("html/template: no files named in call to ParseFiles");
    for (const auto& file : filenames) {
        auto content = readFile(file);
        if (!content) return content.error();
        // Templates are named by base name, so a later file with the same base name replaces an
        // earlier one unless it is empty. Parsing stops at the first failure, and files parsed
        // before it stay in the set.
        if (auto parsed = ParseText(HPath::Base(file), content.value()); !parsed) return parsed;
    }
    return {};
}

HError::TStatus TTemplateSet::Execute(std::string_view name, const TValue& data,
                                      const TWriter& out) const {
    if (!impl_) return HError::TError(fmt::format("html/template: {} is undefined", GoQuote(name)));
    const TTree* tree = nullptr;
    {
        std::lock_guard lock(impl_->Mu);
        // Set before the lookup, so even a call with an unknown name blocks later parses.
        impl_->Executed = true;
        auto it = impl_->Trees.find(name);
        if (it == impl_->Trees.end())
            return HError::TError(fmt::format("html/template: {} is undefined", GoQuote(name)));
        auto done = impl_->Escaped.find(name);
        if (done == impl_->Escaped.end()) {
            // A failed escape is cached by name too, so repeated calls return the same error
            // without escaping again.
            auto escaped = EscapeTemplate(*impl_, name);
            done =
                impl_->Escaped
                    .emplace(std::string(name), escaped ? std::string() : escaped.error().Error())
                    .first;
        }
        if (!done->second.empty()) return HError::TError(done->second);
        tree = it->second.get();
    }
    // Runs outside the lock so executions proceed concurrently; the tree pointer stays valid
    // because no parse can replace trees once Executed is set.
    return ExecuteTree(*tree, data, out);
}

}  // namespace HTemplate
