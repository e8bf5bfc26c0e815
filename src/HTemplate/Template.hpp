#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "HError/Error.hpp"

namespace HTemplate {

class TValue;
using TList = std::vector<TValue>;
// Fields keep their declaration order.
using TRecord = std::vector<std::pair<std::string, TValue>>;

// The data a template sees: absent, boolean, integer, text, list or record.
class TValue {
  public:
    TValue() = default;  // absent (Go's nil)
    TValue(bool b) : v_(b) {}
    TValue(int v) : v_(static_cast<int64_t>(v)) {}
    TValue(int64_t v) : v_(v) {}
    // Any other integer type (long long, unsigned, size_t, ...); values above INT64_MAX wrap.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) TValue(I v)
        : v_(static_cast<int64_t>(v)) {}
    TValue(std::string s) : v_(std::move(s)) {}
    TValue(std::string_view s) : v_(std::string(s)) {}
    TValue(const char* s) : v_(std::string(s)) {}
    TValue(TList l) : v_(std::make_shared<TList>(std::move(l))) {}
    TValue(TRecord r) : v_(std::make_shared<TRecord>(std::move(r))) {}

    bool IsNull() const { return v_.index() == 0; }
    const bool* Bool() const { return std::get_if<bool>(&v_); }
    const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
    const std::string* Text() const { return std::get_if<std::string>(&v_); }
    const TList* List() const {
        auto p = std::get_if<std::shared_ptr<TList>>(&v_);
        return p ? p->get() : nullptr;
    }
    const TRecord* Record() const {
        auto p = std::get_if<std::shared_ptr<TRecord>>(&v_);
        return p ? p->get() : nullptr;
    }
    // Field of a record by name; nullptr when absent or not a record.
    const TValue* Field(std::string_view name) const;

  private:
    std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<TList>,
                 std::shared_ptr<TRecord>>
        v_;
};

// Builds a list from any range. Elements convert through a free function
//     HTemplate::TValue ToTemplateValue(const T&);
// declared next to their type (found by argument-dependent lookup), or else through TValue's
// own constructors; this is how the pages' and the explorer's records become template data.
template <class R>
TValue ListOf(const R& items) {
    TList out;
    if constexpr (requires { std::size(items); }) out.reserve(std::size(items));
    for (const auto& item : items) {
        if constexpr (requires { ToTemplateValue(item); })
            out.emplace_back(ToTemplateValue(item));
        else
            out.emplace_back(item);
    }
    return TValue(std::move(out));
}

// A registered template function: arguments in, a value or an error out.
using TFunction = std::function<HError::TResult<TValue>(std::span<const TValue>)>;

// Output sink; returns false when the output can take no more (the peer went away).
using TWriter = std::function<bool(std::string_view)>;

// A set of named templates with contextual HTML escaping. Parse, then execute any number of
// times from any number of threads.
class TTemplateSet {
  public:
    TTemplateSet();
    ~TTemplateSet();
    TTemplateSet(TTemplateSet&&) noexcept;
    TTemplateSet& operator=(TTemplateSet&&) noexcept;

    // Functions must be registered before the templates that call them are parsed.
    void Func(std::string name, TFunction fn);

    // Each file becomes a template named after its base name; every define joins the set.
    HError::TStatus ParseFiles(std::span<const std::string> filenames);
    // The same for a text held in memory, under the given name.
    HError::TStatus ParseText(std::string_view name, std::string_view text);

    // Runs the template of that name; output goes to the writer as it is produced (in chunks
    // of a few KB). Contexts are worked out from the template text the first time a template
    // is executed; a set that has been executed takes no more Parse calls.
    HError::TStatus Execute(std::string_view name, const TValue& data, const TWriter& out) const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

}  // namespace HTemplate
