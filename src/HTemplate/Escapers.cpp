/*
 * Implements the escaping routines that template actions are rewritten to call: Escape dispatches
 * on an EEscaper and appends the escaped form of a string to out, and EscaperName gives the name
 * each escaper is recorded under. Most routines follow one pattern: a constant 128-entry table
 * maps an ASCII byte to its replacement, and a written index marks the start of the run not yet
 * copied, so unchanged stretches are appended in one piece. Filters for URLs, CSS values and
 * attribute names do not escape a rejected value; they write kFilterFailsafe in its place.
 * UnescapeHTML, DecodeCSS and AttrType are exported helpers, and cssValue and attrName use the
 * last two.
 */
#include "HTemplate/Escapers.hpp"

#include <array>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

using TTable = std::array<std::string_view, 128>;

// Tables are indexed by an ASCII byte; an empty entry means the byte is copied unchanged. This one
// covers the characters that matter in HTML text and quoted attributes, including '+'.
constexpr TTable makeHtmlTable() {
    TTable t{};
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}

// Extends the HTML table for unquoted attribute values, where white space, '=' and backtick would
// end or alter the value, so each becomes a numeric character reference.
constexpr TTable makeNospaceTable() {
    TTable t = makeHtmlTable();
    t[0] = "&#xfffd;";
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
    return t;
}

// The same as the HTML table except that '+' is left as is; used by the predefined html function.
constexpr TTable makePredefHtmlTable() {
    TTable t{};
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}

// Control characters written as \u00XX, the ones with a short escape by it.
constexpr void lowUnicode(TTable& t) {
    constexpr std::string_view kLow[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
    // Fills entries 0 to 31 only; the callers then set the printable specials on top of these.
    for (int i = 0; i < 32; ++i) t[i] = kLow[i];
}

constexpr TTable makeJsStrTable() {
    TTable t{};
    lowUnicode(t);
    // HTML specials as hex, so the result also fits inside an HTML attribute.
    t['"'] = "\\u0022";
    t['`'] = "\\u0060";
    t['&'] = "\\u0026";
    t['\''] = "\\u0027";
    t['+'] = "\\u002b";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['\\'] = "\\\\";
    return t;
}

// A string table plus '$', '{' and '}', so a value inside a template literal cannot start a ${...}
// substitution or close one.
constexpr TTable makeJsTmplLitTable() {
    TTable t = makeJsStrTable();
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
    return t;
}

constexpr TTable makeJsRegexpTable() {
    TTable t{};
    lowUnicode(t);
    t['"'] = "\\u0022";
    t['$'] = "\\$";
    t['&'] = "\\u0026";
    t['\''] = "\\u0027";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['+'] = "\\u002b";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['?'] = "\\?";
    t['['] = "\\[";
    t['\\'] = "\\\\";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
    return t;
}

// CSS hex escapes, such as "\22" for a double quote; cssString adds a space after them when the
// next character would otherwise be read as part of the escape.
constexpr TTable makeCssTable() {
    TTable t{};
    t[0] = "\\0";
    t['\t'] = "\\9";
    t['\n'] = "\\a";
    t['\f'] = "\\c";
    t['\r'] = "\\d";
    t['"'] = "\\22";
    t['&'] = "\\26";
    t['\''] = "\\27";
    t['('] = "\\28";
    t[')'] = "\\29";
    t['+'] = "\\2b";
    t['/'] = "\\2f";
    t[':'] = "\\3a";
    t[';'] = "\\3b";
    t['<'] = "\\3c";
    t['>'] = "\\3e";
    t['\\'] = "\\\\";
    t['{'] = "\\7b";
    t['}'] = "\\7d";
    return t;
}

// Built once at compile time; the functions above are constexpr so these need no run-time setup.
constexpr TTable kHtml = makeHtmlTable();
constexpr TTable kNospace = makeNospaceTable();
constexpr TTable kPredefHtml = makePredefHtmlTable();
constexpr TTable kJsStr = makeJsStrTable();
constexpr TTable kJsTmplLit = makeJsTmplLitTable();
constexpr TTable kJsRegexp = makeJsRegexpTable();
constexpr TTable kCss = makeCssTable();

// Replaces ASCII bytes by the table; other bytes pass unchanged.
void replaceBytes(std::string_view s, const TTable& t, std::string& out) {
    // written is the index of the first byte not yet appended; each replacement first flushes
    // s[written, i) and then the table entry.
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 128 || t[c].empty()) continue;
        out.append(s.data() + written, i - written);
        out += t[c];
        written = i + 1;
    }
    // Flushes the tail after the last replacement, or the whole string when nothing was replaced.
    out.append(s.data() + written, s.size() - written);
}

// As replaceBytes, and the line separators U+2028 and U+2029 that end JavaScript lines.
void replaceJs(std::string_view s, const TTable& t, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        std::string_view repl;
        if (c < 128) {
            if (t[c].empty()) continue;
            repl = t[c];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            repl = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            out.append(s.data() + written, i - written);
            out += repl;
            // Skips the two continuation bytes; written then points just past all three bytes of
            // the separator.
            i += 2;
            written = i + 1;
            continue;
        } else {
            // Any other non-ASCII byte is copied as part of the pending run.
            continue;
        }
        out.append(s.data() + written, i - written);
        out += repl;
        written = i + 1;
    }
    out.append(s.data() + written, s.size() - written);
}

void nospace(std::string_view s, std::string& out) {
    if (s.empty()) {
        // An empty unquoted value would let the next attribute take its place.
        out += kFilterFailsafe;
        return;
    }
    size_t written = 0;
    // ASCII bytes advance one at a time; other bytes advance by the length DecodeRune reports, so
    // a multi-byte character is kept whole.
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 128) {
            if (!kNospace[c].empty()) {
                out.append(s.data() + written, i - written);
                out += kNospace[c];
                written = i + 1;
            }
            ++i;
            continue;
        }
        uint32_t r;
        size_t n = DecodeRune(s, i, r);
        // Noncharacters, and bytes that are not UTF-8, are parse errors in attribute values.
        if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
            out.append(s.data() + written, i - written);
            // Writes the code point as a lowercase hex reference, for example U+FDD0 becomes
            // "&#xfdd0;".
            fmt::format_to(std::back_inserter(out), "&#x{:x};", r);
            written = i + n;
        }
        i += n;
    }
    out.append(s.data() + written, s.size() - written);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-encodes a URL; when normalizing, reserved characters and valid escapes stay.
void processURL(std::string_view s, bool norm, std::string& out) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            // Single quote and parentheses are encoded too, so that the URL fits in a
            // single-quoted attribute and in an unquoted CSS url(...).
            case '!':
            case '#':
            case '$':
            case '&':
            case '*':
            case '+':
            case ',':
            case '/':
            case ':':
            case ';':
            case '=':
            case '?':
            case '@':
            case '[':
            case ']':
                if (norm) continue;
                break;
            case '-':
            case '.':
            case '_':
            case '~':
                continue;
            case '%':
                // A '%' without two hex digits after it, such as in "100%", falls through and is
                // encoded as "%25".
                if (norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
                break;
            default:
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                    continue;
        }
        out.append(s.data() + written, i - written);
        auto u = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHexDigits[u >> 4]);
        out.push_back(kHexDigits[u & 0xF]);
        written = i + 1;
    }
    out.append(s.data() + written, s.size() - written);
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A URL without a colon is relative and passes. A colon after a '/' is not part of a scheme, so
// "a/b:c" passes too. Otherwise only the http, https and mailto schemes pass, compared without
// regard to case, and "javascript:x" fails.
bool isSafeURL(std::string_view s) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return true;
    return equalFold(scheme, "http") || equalFold(scheme, "https") || equalFold(scheme, "mailto");
}

bool isHTMLSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool isHTMLSpaceOrAlnum(char c) {
    return isHTMLSpace(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

// One srcset candidate: leading spaces, a URL, then metadata such as " 2x" made only of spaces,
// letters and digits. The URL is normalized and the spaces and metadata are kept around it; a
// rejected URL or metadata replaces the whole candidate with "#" and the failsafe value.
void srcsetElement(std::string_view s, std::string& out) {
    size_t start = 0;
    while (start < s.size() && isHTMLSpace(s[start])) ++start;
    size_t end = start;
    while (end < s.size() && !isHTMLSpace(s[end])) ++end;
    std::string_view url = s.substr(start, end - start);
    if (isSafeURL(url)) {
        bool metadataOk = true;
        for (size_t i = end; i < s.size(); ++i)
            if (!isHTMLSpaceOrAlnum(s[i])) metadataOk = false;
        if (metadataOk) {
            out += s.substr(0, start);
            processURL(url, true, out);
            out += s.substr(end);
            return;
        }
    }
    out += "#";
    out += kFilterFailsafe;
}

// Splits on each comma and handles every piece as its own candidate, putting the commas back, so
// "a.png 1x, b.png 2x" is checked as two candidates.
void srcset(std::string_view s, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
            srcsetElement(s.substr(written, i - written), out);
            out.push_back(',');
            written = i + 1;
        }
    }
    srcsetElement(s.substr(written), out);
}

// Takes a code point; ASCII letters, digits, '-' and '_' qualify, as do the non-ASCII ranges
// listed, which leave out surrogates.
bool isCSSNmchar(uint32_t r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
           r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
           (r >= 0x10000 && r <= 0x10FFFF);
}

bool isCSSSpace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Escapes are decoded first, so a hex escape standing for a rejected character or for a letter of
// a rejected word is caught just as the plain character would be. On success the decoded text is
// written, not the input.
void cssValue(std::string_view s, std::string& out) {
    std::string decoded = DecodeCSS(s);
    std::string id;
    for (size_t i = 0; i < decoded.size(); ++i) {
        char c = decoded[i];
        switch (c) {
            // Brackets, quotes and the like could end the declaration or reopen a string
            // the browser then reads as something else.
            case '\0':
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>':
                out += kFilterFailsafe;
                return;
            case '-':
                // Two hyphens in a row anywhere in the value reject it.
                if (i != 0 && decoded[i - 1] == '-') {
                    out += kFilterFailsafe;
                    return;
                }
                id.push_back(c);
                break;
            default:
                // id collects only ASCII name characters, lowercased, so "eXpReSsIoN" becomes
                // "expression"; characters that are neither rejected nor name characters are left
                // out of id, and the word checks run on what remains.
                if (static_cast<unsigned char>(c) < 0x80 &&
                    isCSSNmchar(static_cast<unsigned char>(c)))
                    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        out += kFilterFailsafe;
        return;
    }
    out += decoded;
}

// Replaces each byte listed in the CSS table with its escape; non-ASCII bytes pass unchanged.
void cssString(std::string_view s, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 128 || kCss[c].empty()) continue;
        out.append(s.data() + written, i - written);
        out += kCss[c];
        written = i + 1;
        // A hex digit or space right after a hex escape would be read as part of it.
        if (c != '\\' && (written == s.size() || isHex(s[written]) || isCSSSpace(s[written])))
            out.push_back(' ');
    }
    out.append(s.data() + written, s.size() - written);
}

// Accepts only a non-empty name of ASCII letters and digits, written lowercased. Example: "Title"
// gives "title", while "onclick" is rejected because AttrType gives Js, and "data-x" is rejected
// by its hyphen.
void attrName(std::string_view s, std::string& out) {
    if (s.empty()) {
        out += kFilterFailsafe;
        return;
    }
    std::string lower;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) {
            out += kFilterFailsafe;
            return;
        }
        lower.push_back(static_cast<char>(std::tolower(u)));
    }
    // A name that makes the value a URL, script or style would slip past its filter.
    if (AttrType(lower) != EAttrType::Plain) {
        out += kFilterFailsafe;
        return;
    }
    out += lower;
}

void predefJs(std::string_view s, std::string& out) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    size_t written = 0;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        bool special = c < ' ' || c >= 0x80 || c == '\\' || c == '\'' || c == '"' || c == '<' ||
                       c == '>' || c == '&' || c == '=';
        if (!special) {
            ++i;
            continue;
        }
        out.append(s.data() + written, i - written);
        size_t n = 1;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '<':
                out += "\\u003C";
                break;
            case '>':
                out += "\\u003E";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '=':
                out += "\\u003D";
                break;
            default:
                if (c < 0x80) {
                    out += "\\u00";
                    out.push_back(kHexUpper[c >> 4]);
                    out.push_back(kHexUpper[c & 0xF]);
                } else {
                    uint32_t r;
                    n = DecodeRune(s, i, r);
                    bool printable = !(r >= 0x80 && r < 0xA0) && r != 0xAD && r != 0x2028 &&
                                     r != 0x2029 && r != 0xFEFF && !(r == 0xFFFD && n == 1);
                    if (printable)
                        out.append(s.substr(i, n));
                    else
                        fmt::format_to(std::back_inserter(out), "\\u{:04X}", r);
                }
        }
        // n is 1 except for non-ASCII characters, where it is the length DecodeRune reported, so
        // the whole character is consumed.
        i += n;
        written = i;
    }
    out.append(s.data() + written, s.size() - written);
}

// Query-string form: unreserved characters are copied, a space becomes '+', and every other byte
// becomes %XX with uppercase hex, unlike processURL's lowercase.
void queryEscape(std::string_view s, std::string& out) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[u >> 4]);
            out.push_back(kHexUpper[u & 0xF]);
        }
    }
}

// Any code point at or above 0x80 counts as an identifier part, so non-ASCII text at either end of
// the JSON also triggers padding.
bool isJSIdentPart(uint32_t r) {
    return r == '$' || r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
           (r >= '0' && r <= '9') || r >= 0x80;
}

}  // namespace

// Gives the name each escaper is recorded under in the template; the three predefined escapers use
// the names of the html, js and urlquery functions. A value outside the enumeration gives "?".
std::string_view EscaperName(EEscaper e) {
    switch (e) {
        case EEscaper::Html:
            return "_html_template_htmlescaper";
        case EEscaper::Nospace:
            return "_html_template_nospaceescaper";
        case EEscaper::Comment:
            return "_html_template_commentescaper";
        case EEscaper::AttrName:
            return "_html_template_htmlnamefilter";
        case EEscaper::UrlFilter:
            return "_html_template_urlfilter";
        case EEscaper::UrlNormalizer:
            return "_html_template_urlnormalizer";
        case EEscaper::UrlEscaper:
            return "_html_template_urlescaper";
        case EEscaper::Srcset:
            return "_html_template_srcsetescaper";
        case EEscaper::JsVal:
            return "_html_template_jsvalescaper";
        case EEscaper::JsStr:
            return "_html_template_jsstrescaper";
        case EEscaper::JsTmplLit:
            return "_html_template_jstmpllitescaper";
        case EEscaper::JsRegexp:
            return "_html_template_jsregexpescaper";
        case EEscaper::CssValue:
            return "_html_template_cssvaluefilter";
        case EEscaper::CssStr:
            return "_html_template_cssescaper";
        case EEscaper::PredefHtml:
            return "html";
        case EEscaper::PredefJs:
            return "js";
        case EEscaper::PredefUrlQuery:
            return "urlquery";
    }
    return "?";
}

// Appends the escaped s to out; no case clears out, so callers can build one string from several
// pieces.
void Escape(EEscaper e, std::string_view s, std::string& out) {
    switch (e) {
        case EEscaper::Html:
            replaceBytes(s, kHtml, out);
            return;
        case EEscaper::Nospace:
            nospace(s, out);
            return;
        case EEscaper::Comment:
            // Comment contexts get no output at all.
            return;
        case EEscaper::AttrName:
            attrName(s, out);
            return;
        case EEscaper::UrlFilter:
            // Passes the URL through unchanged when its scheme is allowed; otherwise only "#" and
            // the failsafe value are written.
            if (isSafeURL(s)) {
                out += s;
            } else {
                out += "#";
                out += kFilterFailsafe;
            }
            return;
        case EEscaper::UrlNormalizer:
            processURL(s, true, out);
            return;
        case EEscaper::UrlEscaper:
            processURL(s, false, out);
            return;
        case EEscaper::Srcset:
            srcset(s, out);
            return;
        case EEscaper::JsVal:
            // The string is wrapped in a TValue and written as JSON, so it is inserted as a quoted
            // JavaScript value.
            EscapeJsValue(TValue(s), out);
            return;
        case EEscaper::JsStr:
            replaceJs(s, kJsStr, out);
            return;
        case EEscaper::JsTmplLit:
            replaceJs(s, kJsTmplLit, out);
            return;
        case EEscaper::JsRegexp:
            if (s.empty()) {
                // /{{.}}/ must not turn into a line comment.
                out += "(?:)";
                return;
            }
            replaceJs(s, kJsRegexp, out);
            return;
        case EEscaper::CssValue:
            cssValue(s, out);
            return;
        case EEscaper::CssStr:
            cssString(s, out);
            return;
        case EEscaper::PredefHtml:
            replaceBytes(s, kPredefHtml, out);
            return;
        case EEscaper::PredefJs:
            predefJs(s, out);
            return;
        case EEscaper::PredefUrlQuery:
            queryEscape(s, out);
            return;
    }
}

// Serializes v as JSON and pads it with one space on each side when its first or last character
// could join an adjacent identifier or number. Example: 42 gives " 42 ", so "x in{{.}}" cannot
// become "x in42"; a JSON string starts and ends with a quote and gets no padding.
void EscapeJsValue(const TValue& v, std::string& out) {
    std::string json;
    AppendJSON(json, v);
    // Keep identifiers and numbers from running into keywords around them (x in{{.}}).
    uint32_t first = 0, last = 0;
    DecodeRune(json, 0, first);
    // Steps back over UTF-8 continuation bytes, those of the form 10xxxxxx, to find the first byte
    // of the last character.
    size_t lastStart = json.size() - 1;
    while (lastStart > 0 && (static_cast<unsigned char>(json[lastStart]) & 0xC0) == 0x80)
        --lastStart;
    DecodeRune(json, lastStart, last);
    bool padded = isJSIdentPart(first) || isJSIdentPart(last);
    if (padded) out.push_back(' ');
    out += json;
    if (padded) out.push_back(' ');
}

// Returns s unchanged when it holds no '&'. Otherwise it decodes decimal and hex numeric
// references and the named references in the table; the trailing ';' is optional and name lookup
// is case-sensitive.
std::string UnescapeHTML(std::string_view s) {
    if (s.find('&') == std::string_view::npos) return std::string(s);
    static const std::unordered_map<std::string_view, uint32_t> kNamed = {
        {"amp", '&'},    {"lt", '<'},     {"gt", '>'},       {"quot", '"'},   {"apos", '\''},
        {"nbsp", 0xA0},  {"Tab", '\t'},   {"NewLine", '\n'}, {"lpar", '('},   {"rpar", ')'},
        {"sol", '/'},    {"bsol", '\\'},  {"colon", ':'},    {"semi", ';'},   {"excl", '!'},
        {"num", '#'},    {"dollar", '$'}, {"percnt", '%'},   {"plus", '+'},   {"comma", ','},
        {"period", '.'}, {"equals", '='}, {"quest", '?'},    {"commat", '@'}, {"lsqb", '['},
        {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},     {"grave", '`'},  {"verbar", '|'},
        {"Hat", '^'},    {"lowbar", '_'}, {"ast", '*'},      {"midast", '*'}, {"hyphen", '-'}};
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '&') {
            out.push_back(s[i++]);
            continue;
        }
        size_t j = i + 1;
        if (j < s.size() && s[j] == '#') {
            ++j;
            bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            size_t start = j;
            uint64_t r = 0;
            while (j < s.size() && (hex ? isHex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
                int d = s[j] <= '9' ? s[j] - '0' : (std::tolower(s[j]) - 'a' + 10);
                // Digits are still consumed once the value passes 0x10FFFF, but it stops growing,
                // so a long run of digits cannot overflow r.
                if (r <= 0x10FFFF) r = r * (hex ? 16 : 10) + d;
                ++j;
            }
            // "&#" or "&#x" with no digits is not a reference; the '&' is copied and scanning
            // resumes after it.
            if (j == start) {
                out.push_back(s[i++]);
                continue;
            }
            if (j < s.size() && s[j] == ';') ++j;
            // Zero and values above 0x10FFFF decode to U+FFFD, for example "&#0;".
            if (r == 0 || r > 0x10FFFF) r = 0xFFFD;
            AppendRune(out, static_cast<uint32_t>(r));
            i = j;
            continue;
        }
        while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) ++j;
        auto it = kNamed.find(s.substr(i + 1, j - i - 1));
        // An unknown name keeps its '&' and the rest is copied as plain text, so "&foo;" survives
        // unchanged.
        if (it == kNamed.end()) {
            out.push_back(s[i++]);
            continue;
        }
        if (j < s.size() && s[j] == ';') ++j;
        AppendRune(out, it->second);
        i = j;
    }
    return out;
}

// Decodes CSS escapes: a backslash with one to six hex digits becomes that code point, and a
// backslash before any other character yields that character. A lone backslash at the end is
// dropped.
std::string DecodeCSS(std::string_view s) {
    if (s.find('\\') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t i = s.find('\\');
        if (i == std::string_view::npos) i = s.size();
        out += s.substr(0, i);
        s.remove_prefix(i);
        if (s.size() < 2) break;
        if (isHex(s[1])) {
            size_t j = 2;
            while (j < s.size() && j < 7 && isHex(s[j])) ++j;
            uint32_t r = 0;
            for (size_t k = 1; k < j; ++k)
                r = r * 16 +
                    static_cast<uint32_t>(s[k] <= '9' ? s[k] - '0' : std::tolower(s[k]) - 'a' + 10);
            // A code point above the maximum gives back its last digit: "\110000" decodes as
            // 0x11000, and the final '0' stays in the text.
            if (r > 0x10FFFF) {
                r /= 16;
                --j;
            }
            AppendRune(out, r);
            s.remove_prefix(j);
            // One white space after a hex escape belongs to it.
            if (s.starts_with("\r\n"))
                s.remove_prefix(2);
            else if (!s.empty() && isCSSSpace(s[0]))
                s.remove_prefix(1);
        } else {
            uint32_t r;
            // The escaped character is taken whole, using the length DecodeRune reports, so a
            // backslash before a multi-byte character keeps all its bytes.
            size_t n = DecodeRune(s, 1, r);
            out += s.substr(1, n);
            s.remove_prefix(1 + n);
        }
    }
    return out;
}

// Classifies an attribute by its name, which callers pass lowercased. Names found in the table get
// their listed type; others are checked by prefix and substring. Example: "data-href" is looked up
// as "href" and gives Url.
EAttrType AttrType(std::string_view name) {
    static const std::unordered_map<std::string_view, EAttrType> kTypes = [] {
        using A = EAttrType;
        std::unordered_map<std::string_view, EAttrType> m;
        for (auto n : {"accept",
                       "alt",
                       "autocomplete",
                       "autofocus",
                       "autoplay",
                       "border",
                       "checked",
                       "class",
                       "cols",
                       "colspan",
                       "contenteditable",
                       "contextmenu",
                       "controls",
                       "coords",
                       "datetime",
                       "default",
                       "dir",
                       "dirname",
                       "disabled",
                       "draggable",
                       "dropzone",
                       "for",
                       "formtarget",
                       "headers",
                       "height",
                       "hidden",
                       "high",
                       "hreflang",
                       "id",
                       "ismap",
                       "kind",
                       "label",
                       "lang",
                       "list",
                       "loop",
                       "low",
                       "max",
                       "maxlength",
                       "media",
                       "mediagroup",
                       "min",
                       "multiple",
                       "name",
                       "open",
                       "optimum",
                       "placeholder",
                       "preload",
                       "pubdate",
                       "radiogroup",
                       "readonly",
                       "required",
                       "reversed",
                       "rows",
                       "rowspan",
                       "spellcheck",
                       "scope",
                       "scoped",
                       "seamless",
                       "selected",
                       "shape",
                       "size",
                       "sizes",
                       "span",
                       "srclang",
                       "start",
                       "step",
                       "tabindex",
                       "target",
                       "title",
                       "width",
                       "wrap"})
            m.emplace(n, A::Plain);
        for (auto n : {"accept-charset", "async",          "challenge",  "charset", "content",
                       "crossorigin",    "defer",          "enctype",    "form",    "formenctype",
                       "formmethod",     "formnovalidate", "http-equiv", "keytype", "language",
                       "method",         "novalidate",     "pattern",    "rel",     "sandbox",
                       "type",           "value"})
            m.emplace(n, A::Unsafe);
        for (auto n : {"action", "archive", "background", "cite", "classid", "codebase", "data",
                       "formaction", "href", "icon", "longdesc", "manifest", "poster", "profile",
                       "src", "usemap", "xmlns"})
            m.emplace(n, A::Url);
        m.emplace("srcdoc", A::Html);
        m.emplace("srcset", A::Srcset);
        m.emplace("style", A::Css);
        return m;
    }();
    if (name.starts_with("data-")) {
        // data-action and the like follow the rules of the name after the prefix.
        name.remove_prefix(5);
    } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        // Any xmlns-prefixed name, such as "xmlns:foo", is a URL whatever follows the colon.
        if (name.substr(0, colon) == "xmlns") return EAttrType::Url;
        // svg:href and xlink:href are href.
        name.remove_prefix(colon + 1);
    }
    if (auto it = kTypes.find(name); it != kTypes.end()) return it->second;
    // Runs after the table lookup, so listed names beginning with "on", such as "open", keep their
    // table type.
    if (name.starts_with("on")) return EAttrType::Js;
    // Custom attributes that look like they hold a URL are treated as one.
    if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
        name.find("url") != std::string_view::npos)
        return EAttrType::Url;
    // Every name not matched by the rules above, including unknown custom names, is Plain.
    return EAttrType::Plain;
}

}  // namespace HTemplate
