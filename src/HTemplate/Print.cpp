/*
 * Turns template values into text. It provides UTF-8 rune decoding and encoding, quoting with
 * escapes, truthiness and kind names, print and println joining, a printf-style formatter and JSON
 * encoding. AppendPrintf scans the format and parses flags, width and precision into a TSpec for
 * each directive. It hands each argument to formatOne, which builds a body from the value's kind
 * and the verb and then pads it; a verb the kind does not accept writes a %!verb(...) marker
 * instead. Quoting and JSON both walk text with DecodeRune, so malformed bytes are escaped rather
 * than copied, and every function appends to a caller-owned string and keeps no state between
 * calls.
 */
#include "HTemplate/Print.hpp"

#include <fmt/format.h>

namespace HTemplate {

// Reads one UTF-8 sequence at i, which must be below s.size(), stores its code point in rune and
// returns the bytes consumed. A bad lead byte, a missing continuation, an overlong form, a
// surrogate or a value above 0x10FFFF all yield 0xFFFD with length 1. Callers therefore advance
// one byte and can tell a bad byte from an encoded U+FFFD, which returns 3. For example, bytes E2
// 82 AC give 0x20AC with length 3.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds check makes a sequence cut off at the end of s fall through to the one-byte
    // replacement instead of reading past the end.
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(i);
    rune = 0xFFFD;
    if (c < 0x80) {
        rune = c;
        return 1;
    }
    // Leads C0 and C1 are excluded because they could only encode values below 0x80.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
        rune = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
        uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Three-byte overlong values below 0x800 and the surrogate range are rejected, consuming
        // one byte.
        if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 1;
        rune = r;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                     (b(i + 3) & 0x3Fu);
        // Lead F4 can still build values up to 0x13FFFF, so the range is checked after assembly.
        if (r < 0x10000 || r > 0x10FFFF) return 1;
        rune = r;
        return 4;
    }
    return 1;
}

// Encodes r as 1 to 4 UTF-8 bytes. Out-of-range values and surrogates become U+FFFD, so any
// uint32_t, such as a negative int cast by %c, still yields valid output; for example, 0xE9 gives
// C3 A9.
void AppendRune(std::string& out, uint32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

namespace {

// C0 and C1 controls, DEL, soft hyphen, the line and paragraph separators, BOM, FFFE and FFFF
// count as not printable; every other code point counts as printable.
bool printable(uint32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && r != 0xFFFE && r != 0xFFFF;
}

void appendQuoted(std::string& out, std::string_view s, char quote) {
    out.push_back(quote);
    for (size_t i = 0; i < s.size();) {
        uint32_t r;
        size_t n = DecodeRune(s, i, r);
        // The n == 1 test separates a malformed byte from a literal U+FFFD in the input, which is
        // printable and copied as is.
        if (r == 0xFFFD && n == 1) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
        } else if (r == static_cast<uint32_t>(quote) || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (printable(r)) {
            out.append(s.substr(i, n));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x80)
                        fmt::format_to(std::back_inserter(out), "\\x{:02x}", r);
                    else if (r < 0x10000)
                        fmt::format_to(std::back_inserter(out), "\\u{:04x}", r);
                    else
                        fmt::format_to(std::back_inserter(out), "\\U{:08x}", r);
            }
        }
        i += n;
    }
    out.push_back(quote);
}

}  // namespace

void AppendGoQuote(std::string& out, std::string_view s) {
    appendQuoted(out, s, '"');
}

std::string GoQuote(std::string_view s) {
    std::string out;
    AppendGoQuote(out, s);
    return out;
}

// False, zero, empty text, an empty list, an empty record and a value of none of these kinds are
// all falsy.
bool Truth(const TValue& v) {
    if (auto b = v.Bool()) return *b;
    if (auto i = v.Int()) return *i != 0;
    if (auto s = v.Text()) return !s->empty();
    if (auto l = v.List()) return !l->empty();
    if (auto r = v.Record()) return !r->empty();
    return false;
}

// Reports the first kind the value matches, checked in a fixed order; a value matching none is
// "nil".
std::string_view KindName(const TValue& v) {
    if (v.Bool()) return "bool";
    if (v.Int()) return "int";
    if (v.Text()) return "string";
    if (v.List()) return "list";
    if (v.Record()) return "record";
    return "nil";
}

namespace {

// Text is written raw without quotes, lists as [a b] and records as {a b}, recursing into nested
// values; names prefixes each field with key:. AppendValue passes false.
void appendValue(std::string& out, const TValue& v, bool names) {
    if (auto s = v.Text()) {
        out += *s;
    } else if (auto i = v.Int()) {
        fmt::format_to(std::back_inserter(out), "{}", *i);
    } else if (auto b = v.Bool()) {
        out += *b ? "true" : "false";
    } else if (auto l = v.List()) {
        out.push_back('[');
        for (size_t k = 0; k < l->size(); ++k) {
            if (k) out.push_back(' ');
            appendValue(out, (*l)[k], names);
        }
        out.push_back(']');
    } else if (auto r = v.Record()) {
        out.push_back('{');
        for (size_t k = 0; k < r->size(); ++k) {
            if (k) out.push_back(' ');
            if (names) {
                out += (*r)[k].first;
                out.push_back(':');
            }
            appendValue(out, (*r)[k].second, names);
        }
        out.push_back('}');
    } else {
        out += "<nil>";
    }
}

}  // namespace

void AppendValue(std::string& out, const TValue& v) {
    appendValue(out, v, false);
}

// A space goes between two adjacent arguments only when neither is text. For example, arguments 1,
// 2, "x", 3 give "1 2x3".
void AppendPrint(std::string& out, std::span<const TValue* const> args) {
    for (size_t k = 0; k < args.size(); ++k) {
        if (k > 0 && !args[k]->Text() && !args[k - 1]->Text()) out.push_back(' ');
        AppendValue(out, *args[k]);
    }
}

// Always separates arguments with one space and ends with a newline, so no arguments produce just
// "\n".
void AppendPrintln(std::string& out, std::span<const TValue* const> args) {
    for (size_t k = 0; k < args.size(); ++k) {
        if (k > 0) out.push_back(' ');
        AppendValue(out, *args[k]);
    }
    out.push_back('\n');
}

namespace {

// Holds one parsed directive; Width and Prec stay -1 when absent, and Verb defaults to 'v'.
struct TSpec {
    bool Minus = false, Plus = false, Sharp = false, Space = false, Zero = false;
    bool PlusV = false;  // %+v: field names, no sign
    int Width = -1;
    int Prec = -1;
    char Verb = 'v';
};

// Width counts runes, not bytes, by counting bytes that are not continuation bytes, so "é" with
// width 3 gets two spaces. Minus pads on the right and takes precedence over Zero. Zero pads with
// zeros after any leading sign, only for numeric bodies; otherwise spaces go on the left. For
// example, -5 with %05d gives -0005.
void pad(std::string& out, std::string_view body, const TSpec& sp, bool numeric) {
    size_t runes = 0;
    for (size_t i = 0; i < body.size(); ++i)
        if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++runes;
    size_t fill = sp.Width > 0 && static_cast<size_t>(sp.Width) > runes ? sp.Width - runes : 0;
    if (sp.Minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.Zero && numeric && fill > 0) {
        size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+') ? 1 : 0;
        out += body.substr(0, sign);
        out.append(fill, '0');
        out += body.substr(sign);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

// Declared ahead because formatComposite recurses into formatOne for each element.
bool formatOne(std::string& out, const TValue& v, const TSpec& sp);

// Writes %!verb(kind=value) for an argument the verb cannot handle, so %d on true gives
// %!d(bool=true) and a nil value gives %!d(<nil>).
void badVerb(std::string& out, const TValue& v, char verb) {
    out += "%!";
    out.push_back(verb);
    out.push_back('(');
    if (v.IsNull()) {
        out += "<nil>";
    } else {
        out += KindName(v);
        out.push_back('=');
        AppendValue(out, v);
    }
    out.push_back(')');
}

// Lists and records apply the verb to each element, as %v does.
bool formatComposite(std::string& out, const TValue& v, const TSpec& sp) {
    // Each element gets the same spec, including width, so %3d over [1 2] pads each element
    // separately. An element's failure marker appears inline and does not stop the rest.
    TSpec inner = sp;
    if (auto l = v.List()) {
        out.push_back('[');
        for (size_t k = 0; k < l->size(); ++k) {
            if (k) out.push_back(' ');
            formatOne(out, (*l)[k], inner);
        }
        out.push_back(']');
        return true;
    }
    if (auto r = v.Record()) {
        out.push_back('{');
        for (size_t k = 0; k < r->size(); ++k) {
            if (k) out.push_back(' ');
            // Field names appear only for %+v, since PlusV is set only for that verb.
            if (sp.PlusV) {
                out += (*r)[k].first;
                out.push_back(':');
            }
            formatOne(out, (*r)[k].second, inner);
        }
        out.push_back('}');
        return true;
    }
    return false;
}

// Formats the magnitude as unsigned, so INT64_MIN negates without overflow, in the verb's base; v
// and d fall to decimal. It then zero-fills to Prec digits, adds the # prefix and finally the
// sign. So %+.3d of 7 gives +007 and %#x of -255 gives -0xff.
std::string formatInt(int64_t i, const TSpec& sp) {
    std::string body;
    auto u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    switch (sp.Verb) {
        case 'x':
            body = fmt::format("{:x}", u);
            break;
        case 'X':
            body = fmt::format("{:X}", u);
            break;
        case 'o':
            body = fmt::format("{:o}", u);
            break;
        case 'b':
            body = fmt::format("{:b}", u);
            break;
        default:
            body = fmt::format("{}", u);
    }
    if (sp.Prec >= 0 && body.size() < static_cast<size_t>(sp.Prec))
        body.insert(0, sp.Prec - body.size(), '0');
    if (sp.Sharp) {
        if (sp.Verb == 'x') body.insert(0, "0x");
        if (sp.Verb == 'X') body.insert(0, "0X");
        if (sp.Verb == 'o') body.insert(0, "0");
    }
    if (i < 0)
        body.insert(0, "-");
    else if (sp.Plus)
        body.insert(0, "+");
    else if (sp.Space)
        body.insert(0, " ");
    return body;
}

// Builds the body from the value's kind and the verb, then pads it. A verb the kind does not
// accept writes the badVerb marker unpadded and returns false. Only integer bodies from the number
// verbs count as numeric, so zero padding never applies to text, %c or %q.
bool formatOne(std::string& out, const TValue& v, const TSpec& sp) {
    std::string body;
    bool numeric = false;
    if (auto i = v.Int()) {
        switch (sp.Verb) {
            case 'v':
            case 'd':
            case 'x':
            case 'X':
            case 'o':
            case 'b':
                body = formatInt(*i, sp);
                numeric = true;
                break;
            case 'c':
                // %c and %q treat the integer as a code point; invalid ones become U+FFFD through
                // AppendRune.
                AppendRune(body, static_cast<uint32_t>(*i));
                break;
            case 'q': {
                std::string r;
                AppendRune(r, static_cast<uint32_t>(*i));
                appendQuoted(body, r, '\'');
                break;
            }
            default:
                badVerb(out, v, sp.Verb);
                return false;
        }
    } else if (auto s = v.Text()) {
        std::string_view text = *s;
        // Precision truncates text to that many runes before the verb applies, so %.2s of "héllo"
        // gives "hé" and %.1q quotes only the first rune.
        if (sp.Prec >= 0) {
            size_t n = 0, runes = 0;
            while (n < text.size() && runes < static_cast<size_t>(sp.Prec)) {
                uint32_t r;
                n += DecodeRune(text, n, r);
                ++runes;
            }
            text = text.substr(0, n);
        }
        switch (sp.Verb) {
            case 'v':
            case 's':
                body = text;
                break;
            case 'q':
                AppendGoQuote(body, text);
                break;
            case 'x':
            case 'X':
                // Each byte becomes two hex digits with no separator, so "hi" gives 6869.
                for (unsigned char c : text) {
                    if (sp.Verb == 'x')
                        fmt::format_to(std::back_inserter(body), "{:02x}", c);
                    else
                        fmt::format_to(std::back_inserter(body), "{:02X}", c);
                }
                break;
            default:
                badVerb(out, v, sp.Verb);
                return false;
        }
    } else if (auto b = v.Bool()) {
        if (sp.Verb != 'v' && sp.Verb != 't') {
            badVerb(out, v, sp.Verb);
            return false;
        }
        body = *b ? "true" : "false";
    } else if (v.List() || v.Record()) {
        std::string inner;
        formatComposite(inner, v, sp);
        pad(out, inner, sp, false);
        return true;
    } else {
        if (sp.Verb != 'v' && sp.Verb != 's') {
            badVerb(out, v, sp.Verb);
            return false;
        }
        // With %s the nil marker becomes the body, so it is padded like a normal result.
        body = sp.Verb == 'v' ? "<nil>" : "%!s(<nil>)";
    }
    pad(out, body, sp, numeric);
    return true;
}

}  // namespace

// Copies literal runs, then for each % reads flags, an optional width, an optional .precision and
// a verb, consuming one argument per verb except %%. Problems are written inline: a format ending
// after the flags gives %!(NOVERB), a verb with no argument left gives %!verb(MISSING), and
// leftover arguments are listed at the end as %!(EXTRA kind=value, ...).
void AppendPrintf(std::string& out, std::string_view format, std::span<const TValue* const> args) {
    size_t argi = 0;
    for (size_t i = 0; i < format.size();) {
        char c = format[i];
        if (c != '%') {
            size_t next = format.find('%', i);
            if (next == std::string_view::npos) next = format.size();
            out += format.substr(i, next - i);
            i = next;
            continue;
        }
        ++i;
        TSpec sp;
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '-')
                sp.Minus = true;
            else if (f == '+')
                sp.Plus = true;
            else if (f == '#')
                sp.Sharp = true;
            else if (f == ' ')
                sp.Space = true;
            else if (f == '0')
                sp.Zero = true;
            else
                break;
        }
        // Leaves the target unchanged when no digit follows, so an absent width stays -1. It stops
        // reading digits once the value reaches 100000, which caps width and precision.
        auto digits = [&](int& into) {
            if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
            into = 0;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9' && into < 100000)
                into = into * 10 + (format[i++] - '0');
        };
        digits(sp.Width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A bare dot means precision zero, so %.s prints empty text.
            sp.Prec = 0;
            digits(sp.Prec);
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        uint32_t verb;
        // The verb is read as a whole rune so a multibyte character after % is consumed entirely.
        // A non-ASCII verb becomes '?' and gets the bad-verb marker, while the MISSING marker
        // writes the real rune.
        size_t n = DecodeRune(format, i, verb);
        i += n;
        // %% takes no argument, and any flags or width before it are discarded.
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        sp.Verb = verb < 0x80 ? static_cast<char>(verb) : '?';
        // For %v the + flag requests field names rather than a sign, so Plus is cleared and %+v of
        // 5 prints 5.
        if (sp.Verb == 'v' && sp.Plus) {
            sp.PlusV = true;
            sp.Plus = false;
        }
        if (argi >= args.size()) {
            out += "%!";
            AppendRune(out, verb);
            out += "(MISSING)";
            continue;
        }
        formatOne(out, *args[argi++], sp);
    }
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += KindName(*args[k]);
            out.push_back('=');
            AppendValue(out, *args[k]);
        }
        out.push_back(')');
    }
}

namespace {

void appendJSONString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t written = 0;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            bool plain =
                c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != '\'';
            if (plain) {
                ++i;
                continue;
            }
            out.append(s.substr(written, i - written));
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
            }
            // Moving written past the escaped byte makes the next bulk copy start after it.
            written = ++i;
            continue;
        }
        uint32_t r;
        size_t n = DecodeRune(s, i, r);
        bool invalid = r == 0xFFFD && n == 1;
        if (invalid || r == 0x2028 || r == 0x2029) {
            out.append(s.substr(written, i - written));
            out += invalid ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
            written = i + n;
        }
        i += n;
    }
    out.append(s.substr(written));
    out.push_back('"');
}

}  // namespace

// Writes compact JSON with no spaces. Record keys are escaped like strings and kept in record
// order, and a value of no known kind becomes null.
void AppendJSON(std::string& out, const TValue& v) {
    if (auto s = v.Text()) {
        appendJSONString(out, *s);
    } else if (auto i = v.Int()) {
        fmt::format_to(std::back_inserter(out), "{}", *i);
    } else if (auto b = v.Bool()) {
        out += *b ? "true" : "false";
    } else if (auto l = v.List()) {
        out.push_back('[');
        for (size_t k = 0; k < l->size(); ++k) {
            if (k) out.push_back(',');
            AppendJSON(out, (*l)[k]);
        }
        out.push_back(']');
    } else if (auto r = v.Record()) {
        out.push_back('{');
        for (size_t k = 0; k < r->size(); ++k) {
            if (k) out.push_back(',');
            appendJSONString(out, (*r)[k].first);
            out.push_back(':');
            AppendJSON(out, (*r)[k].second);
        }
        out.push_back('}');
    } else {
        out += "null";
    }
}

}  // namespace HTemplate
