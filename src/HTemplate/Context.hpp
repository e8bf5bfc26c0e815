#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace HTemplate {

// Where the output stands in the HTML, as a browser reading it would see it.
enum class EState : uint8_t {
    Text,
    Tag,          // inside a tag, before an attribute name
    AttrName,     // inside an attribute name
    AfterName,    // after an attribute name, before a possible '='
    BeforeValue,  // after '=', before the value
    HTMLCmt,
    RCDATA,  // text of <title> or <textarea>
    Attr,    // a plain attribute value
    URL,
    Srcset,
    JS,
    JSDqStr,
    JSSqStr,
    JSBqStr,  // template literal
    JSRegexp,
    JSBlockCmt,
    JSLineCmt,
    CSS,
    CSSDqStr,
    CSSSqStr,
    CSSDqURL,
    CSSSqURL,
    CSSURL,
    CSSBlockCmt,
    CSSLineCmt,
    Error,
};

enum class EDelim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class EUrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class EJsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class EAttr : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class EElement : uint8_t { None, Script, Style, Textarea, Title };

struct TContext {
    EState State = EState::Text;
    EDelim Delim = EDelim::None;
    EUrlPart UrlPart = EUrlPart::None;
    EJsCtx JsCtx = EJsCtx::Regexp;
    EAttr Attr = EAttr::None;
    EElement Element = EElement::None;
    // Set with State Error: what went wrong, and where ("file:line:col") once known.
    std::string Err;
    std::string ErrAt;

    bool operator==(const TContext& o) const {
        return State == o.State && Delim == o.Delim && UrlPart == o.UrlPart && JsCtx == o.JsCtx &&
               Attr == o.Attr && Element == o.Element;
    }

    static TContext Failure(std::string msg, std::string at = {}) {
        TContext c;
        c.State = EState::Error;
        c.Err = std::move(msg);
        c.ErrAt = std::move(at);
        return c;
    }

    std::string String() const;
    // Name of a template's copy escaped to start in this context ("x" itself in text).
    std::string Mangle(std::string_view name) const;
};

bool IsComment(EState s);

// An action right at the start of an attribute name or value starts one.
TContext Nudge(TContext c);

// Context after the text s (a text node or the part of one that follows a prefix), and how
// many bytes of s were consumed; called repeatedly until the text is used up.
TContext ContextAfterText(const TContext& c, std::string_view s, size_t& consumed);

}  // namespace HTemplate
