/*
 * Provides the template language's builtin functions: looking one up by name and evaluating it
 * over a span of argument pointers. CallBuiltin returns a pointer to the result, or null with a
 * message in err on failure. New values are built in the caller's owned, while index may return a
 * pointer into an argument. Equality and ordering accept only booleans, integers, text and nil, as
 * classified by basic.
 */
#include "HTemplate/Funcs.hpp"

#include <fmt/format.h>

#include "HTemplate/Escapers.hpp"
#include "HTemplate/Print.hpp"

namespace HTemplate {

// A linear search over a fixed table, and unknown names give None. and and or are found here, but
// CallBuiltin rejects them because the executor evaluates them before CallBuiltin is reached.
EBuiltin FindBuiltin(std::string_view name) {
    static constexpr std::pair<std::string_view, EBuiltin> kNames[] = {
        {"and", EBuiltin::And},
        {"or", EBuiltin::Or},
        {"not", EBuiltin::Not},
        {"len", EBuiltin::Len},
        {"index", EBuiltin::Index},
        {"print", EBuiltin::Print},
        {"printf", EBuiltin::Printf},
        {"println", EBuiltin::Println},
        {"html", EBuiltin::Html},
        {"js", EBuiltin::Js},
        {"urlquery", EBuiltin::UrlQuery},
        {"eq", EBuiltin::Eq},
        {"ne", EBuiltin::Ne},
        {"lt", EBuiltin::Lt},
        {"le", EBuiltin::Le},
        {"gt", EBuiltin::Gt},
        {"ge", EBuiltin::Ge}};
    for (const auto& [n, f] : kNames)
        if (n == name) return f;
    return EBuiltin::None;
}

namespace {

enum class EBasic { Bool, Int, String, Nil, Other };

// Lists, records and any kind other than bool, integer, text or null are classed as Other.
EBasic basic(const TValue& v) {
    if (v.Bool()) return EBasic::Bool;
    if (v.Int()) return EBasic::Int;
    if (v.Text()) return EBasic::String;
    if (v.IsNull()) return EBasic::Nil;
    return EBasic::Other;
}

// Messages start with "wrong number of args", the prefix the executor checks for to report them
// without an "error calling" wrapper.
bool wantArgs(std::string_view name, size_t got, size_t want, std::string& err) {
    if (got == want) return true;
    err = fmt::format("wrong number of args for {}: want {} got {}", name, want, got);
    return false;
}

bool wantAtLeast(std::string_view name, size_t got, size_t want, std::string& err) {
    if (got >= want) return true;
    err = fmt::format("wrong number of args for {}: want at least {} got {}", name, want, got);
    return false;
}

// eq: arg1 equals any of the others.
bool equal(std::span<const TValue* const> args, bool& truth, std::string& err) {
    if (args.size() < 2) {
        err = "missing argument for comparison";
        return false;
    }
    const TValue& a = *args[0];
    EBasic ka = basic(a);
    for (size_t i = 1; i < args.size(); ++i) {
        const TValue& b = *args[i];
        EBasic kb = basic(b);
        // An argument of another kind is an error only if the loop reaches it: eq 1 1 .Rec is true
        // because the loop stops at the first match.
        if (ka == EBasic::Other || kb == EBasic::Other) {
            err = fmt::format("non-comparable type {}", KindName(ka == EBasic::Other ? a : b));
            return false;
        }
        if (ka != kb) {
            // Nil against another basic kind counts as unequal rather than as an error; two
            // different non-nil kinds are an error.
            if (ka != EBasic::Nil && kb != EBasic::Nil) {
                err = "incompatible types for comparison";
                return false;
            }
            continue;
        }
        bool same = false;
        switch (ka) {
            case EBasic::Bool:
                same = *a.Bool() == *b.Bool();
                break;
            case EBasic::Int:
                same = *a.Int() == *b.Int();
                break;
            case EBasic::String:
                same = *a.Text() == *b.Text();
                break;
            default:
                // Only nil against nil reaches here, and two nils are equal.
                same = true;
                break;
        }
        if (same) {
            truth = true;
            return true;
        }
    }
    truth = false;
    return true;
}

// Three-way comparison for lt, le, gt, ge.
bool compare(const TValue& a, const TValue& b, int& order, std::string& err) {
    EBasic ka = basic(a), kb = basic(b);
    // Only integers and text can be ordered. Text compares byte by byte through
    // std::string::compare, so "B" sorts before "a".
    if (ka == EBasic::Bool || ka == EBasic::Nil || ka == EBasic::Other || kb == EBasic::Bool ||
        kb == EBasic::Nil || kb == EBasic::Other) {
        err = "invalid type for comparison";
        return false;
    }
    if (ka != kb) {
        err = "incompatible types for comparison";
        return false;
    }
    if (ka == EBasic::Int) {
        order = *a.Int() < *b.Int() ? -1 : *a.Int() > *b.Int() ? 1 : 0;
    } else {
        int c = a.Text()->compare(*b.Text());
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return true;
}

// Walks from args[0] through each further key, so index .L 1 2 gives element 2 of element 1 of .L,
// and with no keys it returns args[0] itself. Records take text keys, while lists and text take
// integer positions in [0, size).
const TValue* index(std::span<const TValue* const> args, TValue& owned, std::string& err) {
    const TValue* item = args[0];
    if (item->IsNull()) {
        err = "index of untyped nil";
        return nullptr;
    }
    for (size_t k = 1; k < args.size(); ++k) {
        const TValue& idx = *args[k];
        if (item->Record()) {
            if (!idx.Text()) {
                err = fmt::format("value has type {}; should be string", KindName(idx));
                return nullptr;
            }
            const TValue* f = item->Field(*idx.Text());
            if (!f) {
                // A missing key gives the zero value, as for a map.
                owned = TValue();
                f = &owned;
            }
            item = f;
            continue;
        }
        const TList* list = item->List();
        const std::string* text = item->Text();
        if (!list && !text) {
            err = fmt::format("can't index item of type {}", KindName(*item));
            return nullptr;
        }
        if (idx.IsNull()) {
            err = "cannot index slice/array with nil";
            return nullptr;
        }
        if (!idx.Int()) {
            err = fmt::format("cannot index slice/array with type {}", KindName(idx));
            return nullptr;
        }
        int64_t i = *idx.Int();
        size_t len = list ? list->size() : text->size();
        // The unsigned comparison is done only after i is known to be non-negative, so a negative
        // index cannot wrap into range.
        if (i < 0 || static_cast<uint64_t>(i) >= len) {
            err = fmt::format("index out of range: {}", i);
            return nullptr;
        }
        if (list) {
            item = &(*list)[static_cast<size_t>(i)];
        } else {
            // Text is indexed by byte, and the byte is read as unsigned char so values above 127
            // come out as 128 to 255, not negative.
            owned = TValue(static_cast<int64_t>(static_cast<unsigned char>((*text)[i])));
            item = &owned;
        }
    }
    return item;
}

// The text of the arguments, as print gives it (a single text as it is).
std::string argsText(std::span<const TValue* const> args) {
    if (args.size() == 1 && args[0]->Text()) return *args[0]->Text();
    std::string s;
    AppendPrint(s, args);
    return s;
}

}  // namespace

// Returns &owned for each new value, and for index possibly a pointer into an argument, which the
// caller must copy before the arguments go away. On failure it returns null with err set.
const TValue* CallBuiltin(EBuiltin f, std::string_view name, std::span<const TValue* const> args,
                          TValue& owned, std::string& err) {
    switch (f) {
        case EBuiltin::Not:
            if (!wantArgs(name, args.size(), 1, err)) return nullptr;
            owned = TValue(!Truth(*args[0]));
            return &owned;
        case EBuiltin::Len: {
            if (!wantArgs(name, args.size(), 1, err)) return nullptr;
            const TValue& v = *args[0];
            // len counts the bytes of a text, the elements of a list and the fields of a record.
            if (auto s = v.Text())
                owned = TValue(static_cast<int64_t>(s->size()));
            else if (auto l = v.List())
                owned = TValue(static_cast<int64_t>(l->size()));
            else if (auto r = v.Record())
                owned = TValue(static_cast<int64_t>(r->size()));
            else {
                err = v.IsNull() ? std::string("len of nil value")
                                 : fmt::format("len of type {}", KindName(v));
                return nullptr;
            }
            return &owned;
        }
        case EBuiltin::Index:
            if (!wantAtLeast(name, args.size(), 1, err)) return nullptr;
            return index(args, owned, err);
        case EBuiltin::Print: {
            std::string s;
            AppendPrint(s, args);
            owned = TValue(std::move(s));
            return &owned;
        }
        case EBuiltin::Println: {
            std::string s;
            AppendPrintln(s, args);
            owned = TValue(std::move(s));
            return &owned;
        }
        case EBuiltin::Printf: {
            if (!wantAtLeast(name, args.size(), 1, err)) return nullptr;
            // The first argument is the format and must be text; the remaining arguments fill it.
            if (!args[0]->Text()) {
                err = fmt::format("wrong type for value; expected string; got {}",
                                  KindName(*args[0]));
                return nullptr;
            }
            std::string s;
            AppendPrintf(s, *args[0]->Text(), args.subspan(1));
            owned = TValue(std::move(s));
            return &owned;
        }
        case EBuiltin::Html:
        case EBuiltin::Js:
        case EBuiltin::UrlQuery: {
            std::string s;
            // html, js and urlquery run their escaper over the print form of all their arguments.
            EEscaper e = f == EBuiltin::Html ? EEscaper::PredefHtml
                         : f == EBuiltin::Js ? EEscaper::PredefJs
                                             : EEscaper::PredefUrlQuery;
            Escape(e, argsText(args), s);
            owned = TValue(std::move(s));
            return &owned;
        }
        case EBuiltin::Eq:
        case EBuiltin::Ne: {
            bool truth = false;
            // ne takes exactly two arguments; eq takes two or more, a limit checked in equal.
            if (f == EBuiltin::Ne && !wantArgs(name, args.size(), 2, err)) return nullptr;
            if (!equal(args, truth, err)) return nullptr;
            owned = TValue(f == EBuiltin::Eq ? truth : !truth);
            return &owned;
        }
        case EBuiltin::Lt:
        case EBuiltin::Le:
        case EBuiltin::Gt:
        case EBuiltin::Ge: {
            if (!wantArgs(name, args.size(), 2, err)) return nullptr;
            int order = 0;
            if (!compare(*args[0], *args[1], order, err)) return nullptr;
            // order is -1, 0 or 1, so lt 2 3 gets order -1 and gives true.
            bool r = f == EBuiltin::Lt   ? order < 0
                     : f == EBuiltin::Le ? order <= 0
                     : f == EBuiltin::Gt ? order > 0
                                         : order >= 0;
            owned = TValue(r);
            return &owned;
        }
        // and, or and None fall through to the error below.
        case EBuiltin::And:
        case EBuiltin::Or:
        case EBuiltin::None:
            break;
    }
    err = fmt::format("{} is not a builtin", name);
    return nullptr;
}

}  // namespace HTemplate
