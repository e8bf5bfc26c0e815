#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace HTemplate {

enum class EToken : uint8_t {
    Error,
    Eof,
    Text,
    LeftDelim,
    RightDelim,
    Bool,
    Char,  // any other printable ASCII character inside an action, e.g. ','
    CharConstant,
    Declare,
    Assign,
    Field,
    Identifier,
    LeftParen,
    Number,
    Pipe,
    RawString,
    RightParen,
    String,
    Variable,
    Dot,
    Nil,
    // keywords
    Block,
    Define,
    Else,
    End,
    If,
    Range,
    Template,
    With,
};

struct TToken {
    EToken Type = EToken::Eof;
    // White space separated the token from the one before it (inside an action).
    bool SpaceBefore = false;
    std::string_view Val;  // a view into the template text (Text tokens are already trimmed)
    int Line = 1;
    int Col = 0;  // byte offset in the line
};

struct TLexResult {
    std::vector<TToken> Tokens;  // ends with Eof, or with Error when Error is set
    std::string Error;
};

// Splits a template text written with the {{ }} action syntax into tokens.
TLexResult Lex(std::string_view text);

// Human-readable form of a token for parse errors ("}", <if>, EOF).
std::string Describe(const TToken& t);

}  // namespace HTemplate
