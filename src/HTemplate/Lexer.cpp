#include "HTemplate/Lexer.hpp"

#include <fmt/format.h>

#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isAlphaNumeric(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 sequences count as letters, so identifiers may be non-ASCII.
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           u >= 0x80;
}

EToken keyword(std::string_view w) {
    if (w == "block") return EToken::Block;
    if (w == "define") return EToken::Define;
    if (w == "else") return EToken::Else;
    if (w == "end") return EToken::End;
    if (w == "if") return EToken::If;
    if (w == "range") return EToken::Range;
    if (w == "template") return EToken::Template;
    if (w == "with") return EToken::With;
    if (w == "nil") return EToken::Nil;
    if (w == "true" || w == "false") return EToken::Bool;
    return EToken::Identifier;
}

class TLexer {
  public:
    TLexer(std::string_view in, TLexResult& out) : in_(in), out_(out) {}

    // Each pass finds the next "{{" from pos, emits the text before it, then either skips a
    // comment or lexes one action, leaving pos just past its "}}". When no "{{" remains, the rest
    // of the text and a final Eof token are emitted, so a successful run always ends with Eof.
    void Run() {
        size_t pos = 0;
        while (true) {
            size_t x = in_.find(kLeftDelim, pos);
            if (x == std::string_view::npos) {
                if (pos < in_.size()) emit(EToken::Text, pos, in_.size(), false);
                emit(EToken::Eof, in_.size(), in_.size(), false);
                return;
            }
            // A trim marker is '-' followed by white space, so "{{- .x}}" trims but "{{-3}}"
            // starts the action with the number -3.
            bool trimBefore = hasLeftTrimMarker(x + kLeftDelim.size());
            size_t textEnd = x;
            if (trimBefore)
                while (textEnd > pos && isSpace(in_[textEnd - 1])) --textEnd;
            if (textEnd > pos) emit(EToken::Text, pos, textEnd, false);
            // Skips "{{" and, when trimming, the '-' and the one white space byte after it; any
            // further spaces are skipped inside the action.
            size_t after = x + kLeftDelim.size() + (trimBefore ? 2 : 0);
            if (in_.substr(after).starts_with("/*")) {
                if (!comment(x, after, pos)) return;
                continue;
            }
            emit(EToken::LeftDelim, x, x + kLeftDelim.size(), false);
            pos = after;
            if (!insideAction(pos)) return;
        }
    }

  private:
    bool hasLeftTrimMarker(size_t p) const {
        return p + 1 < in_.size() && in_[p] == '-' && isSpace(in_[p + 1]);
    }

    // At a closing delimiter, with or without a " -" trim marker before it.
    bool atRightDelim(size_t p, bool& trim) const {
        std::string_view rest = in_.substr(std::min(p, in_.size()));
        trim = rest.size() >= 2 && isSpace(rest[0]) && rest[1] == '-' &&
               rest.substr(2).starts_with(kRightDelim);
        return trim || rest.starts_with(kRightDelim);
    }

    size_t skipSpaces(size_t p) const {
        while (p < in_.size() && isSpace(in_[p])) ++p;
        return p;
    }

    bool atTerminator(size_t p) const {
        if (p >= in_.size()) return true;
        char c = in_[p];
        if (isSpace(c)) return true;
        switch (c) {
            case '.':
            case ',':
            case '|':
            case ':':
            case ')':
            case '(':
                return true;
            default:
                return in_.substr(p).starts_with(kRightDelim);
        }
    }

    bool comment(size_t start, size_t after, size_t& pos) {
        size_t end = in_.find("*/", after + 2);
        if (end == std::string_view::npos) return error(start, "unclosed comment");
        pos = end + 2;
        bool trim = false;
        if (!atRightDelim(pos, trim)) return error(start, "comment ends before closing delimiter");
        pos += (trim ? 2 : 0) + kRightDelim.size();
        if (trim) pos = skipSpaces(pos);
        return true;
    }

    // Emits tokens until the closing delimiter; parenDepth counts open parentheses so the action
    // cannot close inside one, and space records white space seen since the last token for its
    // SpaceBefore flag.
    bool insideAction(size_t& pos) {
        int parenDepth = 0;
        bool space = false;
        while (true) {
            bool trim = false;
            if (atRightDelim(pos, trim)) {
                if (parenDepth != 0) return error(pos, "unclosed left paren");
                size_t start = pos + (trim ? 2 : 0);
                emit(EToken::RightDelim, start, start + kRightDelim.size(), space);
                pos = start + kRightDelim.size();
                if (trim) pos = skipSpaces(pos);
                return true;
            }
            if (pos >= in_.size()) return error(pos, "unclosed action");
            char c = in_[pos];
            if (isSpace(c)) {
                // The last space before "-}}" belongs to the trim marker.
                while (pos < in_.size() && isSpace(in_[pos]) && !(atRightDelim(pos, trim) && trim))
                    ++pos;
                space = true;
                continue;
            }
            size_t start = pos;
            bool sp = space;
            space = false;
            switch (c) {
                case '=':
                    emit(EToken::Assign, start, ++pos, sp);
                    continue;
                case ':':
                    if (pos + 1 >= in_.size() || in_[pos + 1] != '=')
                        return error(pos, "expected :=");
                    pos += 2;
                    emit(EToken::Declare, start, pos, sp);
                    continue;
                case '|':
                    emit(EToken::Pipe, start, ++pos, sp);
                    continue;
                case '"':
                case '\'':
                    if (!quoted(pos, c)) return false;
                    emit(c == '"' ? EToken::String : EToken::CharConstant, start, pos, sp);
                    continue;
                case '`': {
                    size_t end = in_.find('`', pos + 1);
                    if (end == std::string_view::npos)
                        return error(pos, "unterminated raw quoted string");
                    pos = end + 1;
                    emit(EToken::RawString, start, pos, sp);
                    continue;
                }
                case '$':
                    if (!word(pos, EToken::Variable, sp)) return false;
                    continue;
                case '(':
                    ++parenDepth;
                    emit(EToken::LeftParen, start, ++pos, sp);
                    continue;
                case ')':
                    if (--parenDepth < 0) return error(pos, "unexpected right paren");
                    emit(EToken::RightParen, start, ++pos, sp);
                    continue;
                default:
                    break;
            }
            // A '.' followed by a non-digit starts a field such as ".Name" or a lone dot; ".5"
            // falls through to the number case.
            if (c == '.' && pos + 1 < in_.size() && !(in_[pos + 1] >= '0' && in_[pos + 1] <= '9')) {
                if (!word(pos, EToken::Field, sp)) return false;
                continue;
            }
            if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
                if (!number(pos)) return false;
                emit(EToken::Number, start, pos, sp);
                continue;
            }
            if (isAlphaNumeric(c)) {
                if (!word(pos, EToken::Identifier, sp)) return false;
                continue;
            }
            // Any other printable ASCII byte, such as the ',' between range variables, becomes a
            // one-byte Char token; non-ASCII bytes were already taken as letters above.
            if (c > ' ' && c < 0x7f) {
                emit(EToken::Char, start, ++pos, sp);
                continue;
            }
            return error(pos, fmt::format("unrecognized character in action: {}", runeName(pos)));
        }
    }

    // "$x", ".Field", identifiers and keywords: a run of letters and digits after the lead
    // character, which must end at a terminator.
    bool word(size_t& pos, EToken type, bool sp) {
        // For '$' and '.', the lead byte is skipped first; if a terminator follows at once the
        // token is the lone "$" variable or a Dot, as in "$}}" or ". }}".
        size_t start = pos;
        if (type != EToken::Identifier) {
            ++pos;
            if (atTerminator(pos)) {
                emit(type == EToken::Field ? EToken::Dot : EToken::Variable, start, pos, sp);
                return true;
            }
        }
        while (pos < in_.size() && isAlphaNumeric(in_[pos])) ++pos;
        if (!atTerminator(pos)) return error(pos, fmt::format("bad character {}", runeName(pos)));
        if (type == EToken::Identifier) type = keyword(in_.substr(start, pos - start));
        emit(type, start, pos, sp);
        return true;
    }

    // Scans to the matching quote; a backslash skips the following byte so an escaped quote does
    // not close the literal. End of input or a newline before the closing quote is an error
    // reported at the opening quote.
    bool quoted(size_t& pos, char quote) {
        size_t start = pos++;
        while (true) {
            if (pos >= in_.size() || in_[pos] == '\n')
                return error(start, quote == '"' ? "unterminated quoted string"
                                                 : "unterminated character constant");
            char c = in_[pos++];
            if (c == '\\') {
                // A backslash right before a newline or the end does not consume it, so the check
                // above reports the literal as unterminated.
                if (pos >= in_.size() || in_[pos] == '\n') continue;
                ++pos;
            } else if (c == quote) {
                return true;
            }
        }
    }

    bool number(size_t& pos) {
        size_t start = pos;
        auto accept = [&](std::string_view set) {
            if (pos < in_.size() && set.find(in_[pos]) != std::string_view::npos) {
                ++pos;
                return true;
            }
            return false;
        };
        auto acceptRun = [&](std::string_view set) {
            while (accept(set)) {
            }
        };
        accept("+-");
        std::string_view digits = "0123456789_";
        if (accept("0")) {
            if (accept("xX"))
                digits = "0123456789abcdefABCDEF_";
            else if (accept("oO"))
                digits = "01234567_";
            else if (accept("bB"))
                digits = "01_";
        }
        acceptRun(digits);
        if (accept(".")) acceptRun(digits);
        // digits still has 11 bytes only when it is the decimal set, so hex, octal and binary
        // numbers take no exponent.
        if (digits.size() == 11 && accept("eE")) {
            accept("+-");
            acceptRun("0123456789_");
        }
        // A letter or digit glued to the number makes it malformed; that byte is included in the
        // message, so "12ab" reports "12a".
        if (pos < in_.size() && isAlphaNumeric(in_[pos])) {
            ++pos;
            return error(start, fmt::format("bad number syntax: {}",
                                            GoQuote(in_.substr(start, pos - start))));
        }
        return true;
    }

    std::string runeName(size_t p) const {
        if (p >= in_.size()) return "EOF";
        auto c = static_cast<unsigned char>(in_[p]);
        if (c >= 0x20 && c < 0x7f) return fmt::format("U+{:04X} '{}'", c, static_cast<char>(c));
        return fmt::format("U+{:04X}", c);
    }

    // Advances scanned_ to p, counting each newline once, and takes the column as a byte offset
    // from the start of p's line; this relies on p never going backwards between calls.
    void position(size_t p, int& line, int& col) {
        // Tokens come in text order, so the line count only moves forward.
        for (; scanned_ < p && scanned_ < in_.size(); ++scanned_) {
            if (in_[scanned_] == '\n') {
                ++line_;
                lineStart_ = scanned_ + 1;
            }
        }
        line = line_;
        col = static_cast<int>(p - lineStart_);
    }

    void emit(EToken type, size_t start, size_t end, bool space) {
        TToken t;
        t.Type = type;
        t.SpaceBefore = space;
        t.Val = in_.substr(start, end - start);
        position(start, t.Line, t.Col);
        out_.Tokens.push_back(t);
    }

    // Records the message and an Error token with an empty value, and returns false so each caller
    // can end with return error(...) and stop the whole lex.
    bool error(size_t p, std::string msg) {
        TToken t;
        t.Type = EToken::Error;
        position(p, t.Line, t.Col);
        out_.Tokens.push_back(t);
        out_.Error = std::move(msg);
        return false;
    }

    std::string_view in_;
    TLexResult& out_;
    size_t scanned_ = 0;
    size_t lineStart_ = 0;
    int line_ = 1;
};

}  // namespace

TLexResult Lex(std::string_view text) {
    TLexResult r;
    TLexer(text, r).Run();
    return r;
}

// Keywords print as e.g. <if>; other tokens are Go-quoted and cut to their first 10 bytes plus
// "..." so long text stays short in messages.
std::string Describe(const TToken& t) {
    switch (t.Type) {
        case EToken::Eof:
            return "EOF";
        case EToken::Block:
        case EToken::Define:
        case EToken::Else:
        case EToken::End:
        case EToken::If:
        case EToken::Range:
        case EToken::Template:
        case EToken::With:
            return fmt::format("<{}>", t.Val);
        default:
            if (t.Val.size() > 10) return GoQuote(t.Val.substr(0, 10)) + "...";
            return GoQuote(t.Val);
    }
}

}  // namespace HTemplate
