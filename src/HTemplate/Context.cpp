/*
 * Tracks where template text falls in an HTML document, in tags, attribute values, URLs, script
 * and style, across chunks of text, for escaping by context. ContextAfterText takes a TContext and
 * text, applies the function that transition picks for the state, and returns the context after
 * the prefix consumed along with its length; callers repeat on the rest. Every transition function
 * sets n to the bytes it consumed and returns the next context or a Failure that carries an error.
 * Attribute values are cut at their delimiter and HTML-decoded before the inner states read them.
 * String and Mangle spell a context out through the name tables.
 */
#include "HTemplate/Context.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "HTemplate/Escapers.hpp"
#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

// Each table is indexed by its enum's value, so its order has to follow the declaration order of
// that enum.
std::string_view stateName(EState s) {
    static constexpr std::string_view kNames[] = {
        "stateText",        "stateTag",      "stateAttrName", "stateAfterName",
        "stateBeforeValue", "stateHTMLCmt",  "stateRCDATA",   "stateAttr",
        "stateURL",         "stateSrcset",   "stateJS",       "stateJSDqStr",
        "stateJSSqStr",     "stateJSBqStr",  "stateJSRegexp", "stateJSBlockCmt",
        "stateJSLineCmt",   "stateCSS",      "stateCSSDqStr", "stateCSSSqStr",
        "stateCSSDqURL",    "stateCSSSqURL", "stateCSSURL",   "stateCSSBlockCmt",
        "stateCSSLineCmt",  "stateError"};
    return kNames[static_cast<int>(s)];
}

std::string_view delimName(EDelim d) {
    static constexpr std::string_view kNames[] = {"delimNone", "delimDoubleQuote",
                                                  "delimSingleQuote", "delimSpaceOrTagEnd"};
    return kNames[static_cast<int>(d)];
}

std::string_view urlPartName(EUrlPart u) {
    static constexpr std::string_view kNames[] = {"urlPartNone", "urlPartPreQuery",
                                                  "urlPartQueryOrFrag", "urlPartUnknown"};
    return kNames[static_cast<int>(u)];
}

std::string_view jsCtxName(EJsCtx j) {
    static constexpr std::string_view kNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
    return kNames[static_cast<int>(j)];
}

std::string_view attrName(EAttr a) {
    static constexpr std::string_view kNames[] = {"attrNone",  "attrScript", "attrScriptType",
                                                  "attrStyle", "attrURL",    "attrSrcset"};
    return kNames[static_cast<int>(a)];
}

std::string_view elementName(EElement e) {
    static constexpr std::string_view kNames[] = {"elementNone", "elementScript", "elementStyle",
                                                  "elementTextarea", "elementTitle"};
    return kNames[static_cast<int>(e)];
}

using TStep = TContext (*)(TContext, std::string_view, size_t&);

// HTML space characters; vertical tab is not one.
bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

size_t eatWhiteSpace(std::string_view s, size_t i) {
    while (i < s.size() && isSpaceByte(s[i])) ++i;
    return i;
}

bool asciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool asciiAlphaNum(char c) {
    return asciiAlpha(c) || (c >= '0' && c <= '9');
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns the end of a tag name starting at i, and the special element it names.
size_t eatTagName(std::string_view s, size_t i, EElement& e) {
    e = EElement::None;
    // No letter after '<' means no tag: the returned end equals i.
    if (i == s.size() || !asciiAlpha(s[i])) return i;
    size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (asciiAlphaNum(x)) {
            ++j;
            continue;
        }
        // "x-y" and "x:y", but not "x-", "-y" or "x--y".
        if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlphaNum(s[j + 1])) {
            // Two bytes are taken at once, so "my-el" is read whole while "x--y" stops after "x".
            j += 2;
            continue;
        }
        break;
    }
    // Compared in lower case, so "SCRIPT" also names the script element.
    std::string name = lower(s.substr(i, j - i));
    if (name == "script")
        e = EElement::Script;
    else if (name == "style")
        e = EElement::Style;
    else if (name == "textarea")
        e = EElement::Textarea;
    else if (name == "title")
        e = EElement::Title;
    return j;
}

// end is set to the first space, '=' or '>', or to the end of s when the name may go on in the
// next chunk; a quote or '<' fails with err set.
bool eatAttrName(std::string_view s, size_t i, size_t& end, std::string& err) {
    for (size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>':
                end = j;
                return true;
            case '\'':
            case '"':
            case '<':
                // Parse errors in HTML, and a sign that the template is badly broken.
                err = fmt::format("{} in attribute name: {}", GoQuote(s.substr(j, 1)),
                                  GoQuote(s.substr(0, 32)));
                return false;
            default:
                break;
        }
    }
    end = s.size();
    return true;
}

// Where the content of an element starts once its start tag closes.
EState elementContentType(EElement e) {
    switch (e) {
        case EElement::Script:
            return EState::JS;
        case EElement::Style:
            return EState::CSS;
        case EElement::Textarea:
        case EElement::Title:
            return EState::RCDATA;
        default:
            return EState::Text;
    }
}

EState attrStartState(EAttr a) {
    switch (a) {
        case EAttr::Script:
            return EState::JS;
        case EAttr::Style:
            return EState::CSS;
        case EAttr::URL:
            return EState::URL;
        case EAttr::Srcset:
            return EState::Srcset;
        default:
            return EState::Attr;
    }
}

// Scans for '<'. A '<' or "</" at the very end of s is left as text. "<!--" opens a comment in a
// fresh context. A letter after '<' or "</" starts a tag, with the element kept only for a start
// tag, and n stops after the name. Example: "a <b>" gives Tag with n 4.
TContext tText(TContext c, std::string_view s, size_t& n) {
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        if (i == std::string_view::npos || i + 1 == s.size()) {
            n = s.size();
            return c;
        }
        if (s.substr(i).starts_with("<!--")) {
            n = i + 4;
            TContext out;
            out.State = EState::HTMLCmt;
            return out;
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) {
                n = s.size();
                return c;
            }
            end = true;
            ++i;
        }
        EElement e;
        size_t j = eatTagName(s, i, e);
        if (j != i) {
            TContext out;
            out.State = EState::Tag;
            out.Element = end ? EElement::None : e;
            n = j;
            return out;
        }
        // No tag name: go on after the '<'.
        k = j;
    }
}

TContext tTag(TContext c, std::string_view s, size_t& n) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) {
        n = s.size();
        return c;
    }
    if (s[i] == '>') {
        TContext out;
        // The element is carried into the content state so that its end tag can be found later.
        out.State = elementContentType(c.Element);
        out.Element = c.Element;
        n = i + 1;
        return out;
    }
    size_t j;
    std::string err;
    if (!eatAttrName(s, i, j, err)) {
        n = s.size();
        return TContext::Failure(err);
    }
    // Only '=' can be left here, since spaces, '>' and the refused bytes were handled above.
    if (i == j) {
        n = s.size();
        return TContext::Failure(fmt::format("expected space, attr name, or end of tag, but got {}",
                                             GoQuote(s.substr(i))));
    }
    std::string name = lower(s.substr(i, j - i));
    EAttr attr = EAttr::None;
    // Inside a script element, type is tracked on its own so that its value can decide whether the
    // content is script; other names are classified by AttrType.
    if (c.Element == EElement::Script && name == "type") {
        attr = EAttr::ScriptType;
    } else {
        switch (AttrType(name)) {
            case EAttrType::Url:
                attr = EAttr::URL;
                break;
            case EAttrType::Css:
                attr = EAttr::Style;
                break;
            case EAttrType::Js:
                attr = EAttr::Script;
                break;
            case EAttrType::Srcset:
                attr = EAttr::Srcset;
                break;
            default:
                break;
        }
    }
    TContext out;
    // A name that runs to the end of s may continue in the next chunk.
    out.State = j == s.size() ? EState::AttrName : EState::AfterName;
    out.Element = c.Element;
    out.Attr = attr;
    n = j;
    return out;
}

// Continues a name split across chunks; a space, '=' or '>' ends it.
TContext tAttrName(TContext c, std::string_view s, size_t& n) {
    size_t i;
    std::string err;
    if (!eatAttrName(s, 0, i, err)) {
        n = s.size();
        return TContext::Failure(err);
    }
    if (i != s.size()) c.State = EState::AfterName;
    n = i;
    return c;
}

TContext tAfterName(TContext c, std::string_view s, size_t& n) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) {
        n = s.size();
        return c;
    }
    if (s[i] != '=') {
        // The tag ends, or the attribute had no value.
        c.State = EState::Tag;
        // The byte is not consumed, so tTag reads it as the next attribute or the '>'.
        n = i;
        return c;
    }
    c.State = EState::BeforeValue;
    n = i + 1;
    return c;
}

// A quote opens a quoted value and is consumed; anything else starts an unquoted value. The inner
// state follows the attribute's kind.
TContext tBeforeValue(TContext c, std::string_view s, size_t& n) {
    size_t i = eatWhiteSpace(s, 0);
    if (i == s.size()) {
        n = s.size();
        return c;
    }
    EDelim delim = EDelim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        delim = EDelim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        delim = EDelim::DoubleQuote;
        ++i;
    }
    c.State = attrStartState(c.Attr);
    c.Delim = delim;
    n = i;
    return c;
}

TContext tHTMLCmt(TContext c, std::string_view s, size_t& n) {
    size_t i = s.find("-->");
    if (i == std::string_view::npos) {
        n = s.size();
        return c;
    }
    // The closing "-->" returns to plain text with every other field reset.
    n = i + 3;
    return TContext{};
}

TContext tAttr(TContext c, std::string_view s, size_t& n) {
    // Plain attribute values and RCDATA are not looked into; everything is consumed.
    n = s.size();
    return c;
}

TContext tURL(TContext c, std::string_view s, size_t& n) {
    // '#' or '?' anywhere in s means query or fragment; otherwise non-space text sets PreQuery
    // only while nothing has been seen, so a later chunk never undoes QueryOrFrag.
    if (s.find_first_of("#?") != std::string_view::npos)
        c.UrlPart = EUrlPart::QueryOrFrag;
    else if (eatWhiteSpace(s, 0) != s.size() && c.UrlPart == EUrlPart::None)
        c.UrlPart = EUrlPart::PreQuery;
    n = s.size();
    return c;
}

bool isJSIdentPart(char c) {
    // Bytes of 0x80 and above count as identifier parts, so a non-ASCII name is treated as a word.
    return c == '$' || c == '_' || asciiAlphaNum(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Whether a '/' after s starts a regular expression or a division.
EJsCtx nextJSCtx(std::string_view s, EJsCtx preceding) {
    // Trailing JS white space, including U+2028 and U+2029 in UTF-8, is ignored; with nothing
    // left, the previous answer stands.
    while (!s.empty()) {
        char b = s.back();
        if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') {
            s.remove_suffix(1);
        } else if (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9")) {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    if (s.empty()) return preceding;
    char c = s.back();
    size_t n = s.size();
    switch (c) {
        case '+':
        case '-': {
            // ++ and -- end an operand; a lone + or - is an operator.
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            // An odd run ends in a lone operator: "a +" gives Regexp, and "x++", a run of two,
            // gives DivOp.
            return ((n - start) & 1) ? EJsCtx::Regexp : EJsCtx::DivOp;
        }
        case '.':
            // After a digit the dot ends a number like "1.", so '/' divides; otherwise a regexp is
            // expected.
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return EJsCtx::DivOp;
            return EJsCtx::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            return EJsCtx::Regexp;
        default: {
            // word is the trailing identifier bytes, possibly empty after ')' or ']'. A keyword
            // among these expects an expression, so "return /x/" reads as a regexp, while "a /" or
            // ") /" reads as division.
            size_t j = n;
            while (j > 0 && isJSIdentPart(s[j - 1])) --j;
            std::string_view word = s.substr(j);
            for (std::string_view kw :
                 {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                  "instanceof", "return", "throw", "try", "typeof", "void"})
                if (word == kw) return EJsCtx::Regexp;
            return EJsCtx::DivOp;
        }
    }
}

TContext tJS(TContext c, std::string_view s, size_t& n) {
    size_t i = s.find_first_of("\"'`/");
    if (i == std::string_view::npos) {
        c.JsCtx = nextJSCtx(s, c.JsCtx);
        n = s.size();
        return c;
    }
    c.JsCtx = nextJSCtx(s.substr(0, i), c.JsCtx);
    switch (s[i]) {
        case '"':
            c.State = EState::JSDqStr;
            c.JsCtx = EJsCtx::Regexp;
            break;
        case '\'':
            c.State = EState::JSSqStr;
            c.JsCtx = EJsCtx::Regexp;
            break;
        case '`':
            c.State = EState::JSBqStr;
            c.JsCtx = EJsCtx::Regexp;
            break;
        case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.State = EState::JSLineCmt;
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
                c.State = EState::JSBlockCmt;
                ++i;
            } else if (c.JsCtx == EJsCtx::Regexp) {
                c.State = EState::JSRegexp;
            } else if (c.JsCtx == EJsCtx::DivOp) {
                c.JsCtx = EJsCtx::Regexp;
            } else {
                n = s.size();
                return TContext::Failure(fmt::format("'/' could start a division or regexp: {}",
                                                     GoQuote(s.substr(i, 32))));
            }
            break;
    }
    n = i + 1;
    return c;
}

TContext tJSDelimited(TContext c, std::string_view s, size_t& n) {
    // Backslash always, plus the closing byte of the state; a regexp also tracks [ and ], since
    // '/' inside a class does not close it.
    std::string_view specials = "\\\"";
    if (c.State == EState::JSSqStr)
        specials = "\\'";
    else if (c.State == EState::JSBqStr)
        specials = "\\`";
    else if (c.State == EState::JSRegexp)
        specials = "\\/[]";
    size_t k = 0;
    bool inCharset = false;
    while (true) {
        size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) break;
        switch (s[i]) {
            case '\\':
                // The escaped byte is skipped; an escape at the end of the chunk cannot be checked
                // and fails.
                ++i;
                if (i == s.size()) {
                    n = s.size();
                    return TContext::Failure(
                        fmt::format("unfinished escape sequence in JS string: {}", GoQuote(s)));
                }
                break;
            case '[':
                inCharset = true;
                break;
            case ']':
                inCharset = false;
                break;
            default:
                // The closing byte ends a literal, which is an operand, so a following '/'
                // divides. Example: in "a[/]/" the first '/' lies inside the class, and n ends up
                // 5.
                if (!inCharset) {
                    c.State = EState::JS;
                    c.JsCtx = EJsCtx::DivOp;
                    n = i + 1;
                    return c;
                }
        }
        k = i + 1;
    }
    if (inCharset) {
        n = s.size();
        return TContext::Failure(fmt::format("unfinished JS regexp charset: {}", GoQuote(s)));
    }
    n = s.size();
    return c;
}

TContext tBlockCmt(TContext c, std::string_view s, size_t& n) {
    size_t i = s.find("*/");
    if (i == std::string_view::npos) {
        n = s.size();
        return c;
    }
    c.State = c.State == EState::JSBlockCmt ? EState::JS : EState::CSS;
    n = i + 2;
    return c;
}

TContext tLineCmt(TContext c, std::string_view s, size_t& n) {
    size_t i;
    EState end;
    if (c.State == EState::JSLineCmt) {
        i = s.find_first_of("\n\r");
        // npos is the largest size_t, so min picks the nearest terminator found.
        size_t sep = std::min(s.find("\xE2\x80\xA8"), s.find("\xE2\x80\xA9"));
        i = std::min(i, sep);
        end = EState::JS;
    } else {
        i = s.find_first_of("\n\f\r");
        end = EState::CSS;
    }
    if (i == std::string_view::npos) {
        n = s.size();
        return c;
    }
    // The line terminator is not part of the comment.
    c.State = end;
    n = i;
    return c;
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
    // kw must be lower case, as only the end of b is lowered. "background:url" matches; "myurl"
    // does not, since 'y' could continue a name.
    size_t i = b.size() >= kw.size() ? b.size() - kw.size() : std::string_view::npos;
    if (i == std::string_view::npos) return false;
    if (i != 0) {
        // The keyword must not be the end of a longer name.
        char p = b[i - 1];
        if (asciiAlphaNum(p) || p == '-' || p == '_' || static_cast<unsigned char>(p) >= 0x80)
            return false;
    }
    return lower(b.substr(i)) == kw;
}

TContext tCSS(TContext c, std::string_view s, size_t& n) {
    size_t k = 0;
    while (true) {
        // Only a url( call, a quote or a comment opener changes the state; other parentheses and a
        // lone '/' are skipped over.
        size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) {
            n = s.size();
            return c;
        }
        switch (s[i]) {
            case '(': {
                std::string_view p = s.substr(0, i);
                while (!p.empty() && isSpaceByte(p.back())) p.remove_suffix(1);
                // Space may stand between url and '('; after the '(', space is consumed and a
                // quote chooses the quoted form.
                if (endsWithCSSKeyword(p, "url")) {
                    size_t j = eatWhiteSpace(s, i + 1);
                    if (j != s.size() && s[j] == '"') {
                        c.State = EState::CSSDqURL;
                        ++j;
                    } else if (j != s.size() && s[j] == '\'') {
                        c.State = EState::CSSSqURL;
                        ++j;
                    } else {
                        c.State = EState::CSSURL;
                    }
                    n = j;
                    return c;
                }
                break;
            }
            case '/':
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.State = EState::CSSLineCmt;
                        n = i + 2;
                        return c;
                    }
                    if (s[i + 1] == '*') {
                        c.State = EState::CSSBlockCmt;
                        n = i + 2;
                        return c;
                    }
                }
                break;
            case '"':
                c.State = EState::CSSDqStr;
                n = i + 1;
                return c;
            case '\'':
                c.State = EState::CSSSqStr;
                n = i + 1;
                return c;
        }
        k = i + 1;
    }
}

TContext tCSSStr(TContext c, std::string_view s, size_t& n) {
    std::string_view endAndEsc;
    // Quoted strings and URLs end at their quote; the unquoted url form ends at space-like bytes
    // or ')'.
    switch (c.State) {
        case EState::CSSDqStr:
        case EState::CSSDqURL:
            endAndEsc = "\\\"";
            break;
        case EState::CSSSqStr:
        case EState::CSSSqURL:
            endAndEsc = "\\'";
            break;
        default:
            endAndEsc = std::string_view("\\\t\n\f\r )", 8);
            break;
    }
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of(endAndEsc, k);
        if (i == std::string_view::npos) {
            size_t unused;
            // The text read so far is decoded from CSS escapes and passed to tURL, so the URL part
            // is tracked on the decoded text.
            c = tURL(c, DecodeCSS(s.substr(k)), unused);
            n = s.size();
            return c;
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                n = s.size();
                return TContext::Failure(
                    fmt::format("unfinished escape sequence in CSS string: {}", GoQuote(s)));
            }
        } else {
            // The closing byte returns to CSS and is consumed.
            c.State = EState::CSS;
            n = i + 1;
            return c;
        }
        size_t unused;
        c = tURL(c, DecodeCSS(s.substr(0, i + 1)), unused);
        k = i + 1;
    }
}

TContext tError(TContext c, std::string_view s, size_t& n) {
    // An error state absorbs the rest of the text unchanged.
    n = s.size();
    return c;
}

TStep transition(EState s) {
    // Maps each state to the function that reads text in it; a value outside the switch falls to
    // tError.
    switch (s) {
        case EState::Text:
            return tText;
        case EState::Tag:
            return tTag;
        case EState::AttrName:
            return tAttrName;
        case EState::AfterName:
            return tAfterName;
        case EState::BeforeValue:
            return tBeforeValue;
        case EState::HTMLCmt:
            return tHTMLCmt;
        case EState::RCDATA:
            return tAttr;  // only the end tag matters, found before
        case EState::Attr:
            return tAttr;
        case EState::URL:
        case EState::Srcset:
            return tURL;
        case EState::JS:
            return tJS;
        case EState::JSDqStr:
        case EState::JSSqStr:
        case EState::JSBqStr:
        case EState::JSRegexp:
            return tJSDelimited;
        case EState::JSBlockCmt:
        case EState::CSSBlockCmt:
            return tBlockCmt;
        case EState::JSLineCmt:
        case EState::CSSLineCmt:
            return tLineCmt;
        case EState::CSS:
            return tCSS;
        case EState::CSSDqStr:
        case EState::CSSSqStr:
        case EState::CSSDqURL:
        case EState::CSSSqURL:
        case EState::CSSURL:
            return tCSSStr;
        case EState::Error:
            return tError;
    }
    return tError;
}

// Index of the end tag of a raw-text or RCDATA element ("</script" followed by a separator),
// compared without regard to case; npos when there is none.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
    size_t from = 0;
    while (true) {
        size_t i = s.find("</", from);
        if (i == std::string_view::npos) return i;
        size_t t = i + 2;
        // tag must be lower case. A name at the very end of s does not count, since the byte after
        // it is needed: "</script" alone gives npos, and "x</SCRIPT>" gives 1.
        if (t + tag.size() <= s.size() && lower(s.substr(t, tag.size())) == tag) {
            size_t after = t + tag.size();
            if (after < s.size() &&
                std::string_view("> \t\n\f/").find(s[after]) != std::string_view::npos)
                return i;
        }
        from = i + 2;
    }
}

bool isJSType(std::string_view mime) {
    // Parameters and surrounding space are removed, and the rest is compared in lower case;
    // "text/javascript; charset=utf-8" is script, and "text/template" is not.
    std::string m = lower(mime.substr(0, mime.find(';')));
    size_t a = 0, b = m.size();
    while (a < b && isSpaceByte(m[a])) ++a;
    while (b > a && isSpaceByte(m[b - 1])) --b;
    m = m.substr(a, b - a);
    for (std::string_view t :
         {"application/ecmascript", "application/javascript", "application/json",
          "application/ld+json", "application/x-ecmascript", "application/x-javascript", "module",
          "text/ecmascript", "text/javascript", "text/javascript1.0", "text/javascript1.1",
          "text/javascript1.2", "text/javascript1.3", "text/javascript1.4", "text/javascript1.5",
          "text/jscript", "text/livescript", "text/x-ecmascript", "text/x-javascript"})
        if (m == t) return true;
    return false;
}

}  // namespace

std::string TContext::String() const {
    // Braced, space-separated names of every field, plus the error text when there is one.
    std::string s =
        fmt::format("{{{} {} {} {} {} {}", stateName(State), delimName(Delim), urlPartName(UrlPart),
                    jsCtxName(JsCtx), attrName(Attr), elementName(Element));
    if (!Err.empty()) s += " " + Err;
    return s + "}";
}

std::string TContext::Mangle(std::string_view name) const {
    // The default context leaves the name as it is; otherwise the state and every field that
    // differs from its default are appended, the default for JsCtx being Regexp. Example: a
    // context whose only non-default fields are State URL and Delim DoubleQuote turns x into
    // "x$htmltemplate_stateURL_delimDoubleQuote".
    if (*this == TContext{}) return std::string(name);
    std::string s = fmt::format("{}$htmltemplate_{}", name, stateName(State));
    if (Delim != EDelim::None) s += fmt::format("_{}", delimName(Delim));
    if (UrlPart != EUrlPart::None) s += fmt::format("_{}", urlPartName(UrlPart));
    if (JsCtx != EJsCtx::Regexp) s += fmt::format("_{}", jsCtxName(JsCtx));
    if (Attr != EAttr::None) s += fmt::format("_{}", attrName(Attr));
    if (Element != EElement::None) s += fmt::format("_{}", elementName(Element));
    return s;
}

bool IsComment(EState s) {
    return s == EState::HTMLCmt || s == EState::JSBlockCmt || s == EState::JSLineCmt ||
           s == EState::CSSBlockCmt || s == EState::CSSLineCmt;
}

TContext Nudge(TContext c) {
    // A tag or a name moves to an attribute name, and a point before a value moves to an unquoted
    // value of the attribute's kind. The start state is taken from Attr before Attr is cleared.
    switch (c.State) {
        case EState::Tag:
            c.State = EState::AttrName;
            break;
        case EState::BeforeValue:
            c.State = attrStartState(c.Attr);
            c.Delim = EDelim::SpaceOrTagEnd;
            c.Attr = EAttr::None;
            break;
        case EState::AfterName:
            c.State = EState::AttrName;
            c.Attr = EAttr::None;
            break;
        default:
            break;
    }
    return c;
}

TContext ContextAfterText(const TContext& c, std::string_view s, size_t& consumed) {
    // Delim None: not inside an attribute value.
    if (c.Delim == EDelim::None) {
        // Raw text and RCDATA elements end at their end tag, whatever comes before it.
        size_t i = s.size();
        if (c.Element != EElement::None) {
            // Indexed by the element's enum value; the first entry goes unused, as None is
            // excluded above.
            static constexpr std::string_view kTags[] = {"", "script", "style", "textarea",
                                                         "title"};
            size_t end = indexTagEnd(s, kTags[static_cast<int>(c.Element)]);
            if (end != std::string_view::npos) {
                // End tag right at the start: nothing is consumed and plain text is returned, so
                // the next call reads the end tag in the Text state.
                if (end == 0) {
                    consumed = 0;
                    return TContext{};
                }
                i = end;
            }
        }
        return transition(c.State)(c, s.substr(0, i), consumed);
    }

    // Inside an attribute value.
    std::string_view ends = c.Delim == EDelim::DoubleQuote   ? "\""
                            : c.Delim == EDelim::SingleQuote ? "'"
                                                             : " \t\n\f\r>";
    // The value ends at its quote, or, for an unquoted value, at space or '>'.
    size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) i = s.size();
    if (c.Delim == EDelim::SpaceOrTagEnd) {
        // Browsers disagree on where such a value ends; refuse it.
        size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos) {
            consumed = s.size();
            return TContext::Failure(fmt::format("{} in unquoted attr: {}", GoQuote(s.substr(j, 1)),
                                                 GoQuote(s.substr(0, i))));
        }
    }
    if (i == s.size()) {
        // Still inside the value: read its decoded text, as the browser hands it on.
        std::string u = UnescapeHTML(s);
        TContext cur = c;
        std::string_view rest = u;
        // Transitions run on the decoded text until it is used up or an error is reached; consumed
        // still covers all of s.
        while (!rest.empty()) {
            size_t n;
            TContext next = transition(cur.State)(cur, rest, n);
            cur = std::move(next);
            rest.remove_prefix(n);
            if (cur.State == EState::Error) break;
        }
        consumed = s.size();
        return cur;
    }
    EElement element = c.Element;
    // A script of a type that is not JavaScript holds no script.
    if (c.State == EState::Attr && c.Element == EElement::Script && c.Attr == EAttr::ScriptType &&
        !isJSType(s.substr(0, i)))
        element = EElement::None;
    if (c.Delim != EDelim::SpaceOrTagEnd) ++i;  // the closing quote
    // Back in the tag; only the element is carried over, possibly cleared by the type check.
    TContext out;
    out.State = EState::Tag;
    out.Element = element;
    consumed = i;
    return out;
}

}  // namespace HTemplate
