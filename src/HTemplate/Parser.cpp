/*
 * Turns a template text into named trees by recursive descent over the tokens from Lex. Run
 * gathers top-level text and actions into the tree named after the input, while each {{define}}
 * and {{block}} body becomes its own tree through add, which also settles duplicate names. A scope
 * list of declared variables is checked on every use and cut back when a control structure ends,
 * and identifiers are bound to a registered function or builtin as they are read. The first error
 * is kept in Err with the template name and line; failing methods return null or false and callers
 * unwind.
 */
#include "HTemplate/Parser.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "HTemplate/Lexer.hpp"
#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a quoted literal as written in the template: "..." with escapes, `...` raw, or a
// character constant '...'.
bool unquote(std::string_view q, std::string& out) {
    // Both ends must hold the same quote byte, so an unterminated or mismatched literal is
    // rejected here.
    if (q.size() < 2 || q.front() != q.back()) return false;
    char quote = q.front();
    std::string_view body = q.substr(1, q.size() - 2);
    if (quote == '`') {
        // Raw strings are taken verbatim except that carriage returns are dropped.
        for (char c : body)
            if (c != '\r') out.push_back(c);
        return true;
    }
    for (size_t i = 0; i < body.size();) {
        char c = body[i];
        // An unescaped quote or newline inside the body is invalid.
        if (c == quote || c == '\n') return false;
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (++i >= body.size()) return false;
        char e = body[i++];
        switch (e) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '"':
            case '\'':
                // Each quote may only be escaped inside its own kind of literal: \" in "..." and
                // \' in '...'.
                if (e != quote) return false;
                out.push_back(e);
                break;
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + n > body.size()) return false;
                uint32_t v = 0;
                for (size_t k = 0; k < n; ++k) {
                    int h = hexValue(body[i + k]);
                    if (h < 0) return false;
                    v = v * 16 + static_cast<uint32_t>(h);
                }
                i += n;
                if (e == 'x') {
                    // \x yields one raw byte, even above 0x7F, with no UTF-8 encoding.
                    out.push_back(static_cast<char>(v));
                } else {
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
                    AppendRune(out, v);
                }
                break;
            }
            default:
                // An octal escape is always three digits, e.g. \101 is 65 ('A'); values above 255
                // such as \400 are rejected.
                if (e >= '0' && e <= '7') {
                    if (i + 2 > body.size()) return false;
                    uint32_t v = static_cast<uint32_t>(e - '0');
                    for (size_t k = 0; k < 2; ++k) {
                        char d = body[i + k];
                        if (d < '0' || d > '7') return false;
                        v = v * 8 + static_cast<uint32_t>(d - '0');
                    }
                    if (v > 255) return false;
                    i += 2;
                    out.push_back(static_cast<char>(v));
                    break;
                }
                return false;
        }
    }
    return true;
}

// Integer literals as Go writes them: sign, 0x/0o/0b or a leading 0 for octal, underscores.
bool parseInteger(std::string_view s, int64_t& v) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Length above 1 keeps a lone "0" decimal; the OR with 0x20 lowercases the letter so "0X1F" is
    // read like "0x1f".
    if (s.size() > 1 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            // A leading 0 with no letter means octal, so "017" is 15.
            base = 8;
            s.remove_prefix(1);
        }
    }
    // Underscores are dropped wherever they stand; an empty remainder, as in "0x", is rejected.
    std::string digits;
    for (char c : s)
        if (c != '_') digits.push_back(c);
    if (digits.empty()) return false;
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // from_chars must consume every digit, so "1.5" or "1e3" fails here and number() decides which
    // message to give.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    if (neg) {
        // A negative value may reach 2^63 in magnitude, so "-9223372036854775808" parses; 0 - u
        // wraps in unsigned arithmetic before the conversion.
        if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        v = static_cast<int64_t>(0 - u);
    } else {
        if (u > static_cast<uint64_t>(INT64_MAX)) return false;
        v = static_cast<int64_t>(u);
    }
    return true;
}

// What textOrAction read: a node, or the {{end}} or {{else}} that closes the current list.
enum class EItem { Node, End, Else };

// Node is set only when Kind is Node; after an error it is null.
struct TItem {
    EItem Kind = EItem::Node;
    TNodePtr Node;
};

// Lists and pipelines nest by recursion: a bound keeps any template text from exhausting the stack.
constexpr int kMaxNesting = 1000;

// Counts one level for the lifetime of the object, so depth_ is restored on every return path,
// errors included.
struct TNesting {
    explicit TNesting(int& depth) : Depth(depth) { ++Depth; }
    ~TNesting() { --Depth; }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;
    int& Depth;
};

class TParser {
  public:
    TParser(std::string_view name, const std::vector<TToken>& toks, std::string lexError,
            const TFuncTable& funcs)
        : name_(name), toks_(toks), lexError_(std::move(lexError)), funcs_(funcs) {}

    // Starts with only "$" in scope. A top-level {{define}} is recognized by looking one token
    // past the delimiter; everything else joins the top-level list, where a stray {{end}} or
    // {{else}} is an error.
    bool Run() {
        auto root = std::make_unique<TListNode>(1, 0);
        vars_ = {"$"};
        while (peek().Type != EToken::Eof) {
            if (peek().Type == EToken::LeftDelim && pos_ + 1 < toks_.size() &&
                toks_[pos_ + 1].Type == EToken::Define) {
                next();
                next();
                if (!definition()) return false;
                continue;
            }
            TItem item = textOrAction();
            if (failed_) return false;
            if (item.Kind != EItem::Node)
                return error(item.Kind == EItem::End ? "unexpected {{end}}"
                                                     : "unexpected {{else}}");
            root->Nodes.push_back(std::move(item.Node));
        }
        // The top-level list is added under the input's name even when it holds only white space
        // around defines; add then lets a non-empty tree of that name win.
        return add(std::string(name_), std::move(root));
    }

    // Each name appears once, in the slot where it was first added; define and block bodies are
    // added when their {{end}} is read, the top-level list only at the end.
    std::vector<std::shared_ptr<TTree>> Trees;
    std::string Err;

  private:
    // The stream ends with Eof or Error, which repeats when read past.
    const TToken& peek() const { return toks_[std::min(pos_, toks_.size() - 1)]; }

    // line_ follows the last token consumed and is the line every error message reports.
    const TToken& next() {
        const TToken& t = peek();
        ++pos_;
        line_ = t.Line;
        return t;
    }

    // Undoes one next(); line_ keeps the later token's line.
    void backup() { --pos_; }

    // Keeps only the first message, so errors raised while callers unwind do not replace it.
    bool error(std::string msg) {
        if (!failed_) {
            failed_ = true;
            Err = fmt::format("template: {}:{}: {}", name_, line_, msg);
        }
        return false;
    }

    // An Error token stands for the lexer's message, which is reported at the lexer's line rather
    // than as an unexpected token.
    bool unexpected(const TToken& t, std::string_view context) {
        if (t.Type == EToken::Error) {
            line_ = t.Line;
            return error(lexError_);
        }
        return error(fmt::format("unexpected {} in {}", Describe(t), context));
    }

    // Consumes the token whether or not it matches.
    bool expect(EToken type, std::string_view context) {
        const TToken& t = next();
        return t.Type == type || unexpected(t, context);
    }

    // Duplicate names: an empty existing tree is replaced, an empty new tree is dropped, and two
    // non-empty trees are an error; e.g. {{define "x"}} {{end}} after a real "x" leaves the real
    // one.
    bool add(std::string name, std::unique_ptr<TListNode> root) {
        auto tree = std::make_shared<TTree>();
        tree->Name = name;
        tree->BaseName = name;
        tree->ParseName = std::string(name_);
        tree->Root = std::move(root);
        auto it = std::find_if(Trees.begin(), Trees.end(),
                               [&](const auto& t) { return t->Name == name; });
        if (it == Trees.end()) {
            Trees.push_back(std::move(tree));
        } else if ((*it)->IsEmpty()) {
            *it = std::move(tree);
        } else if (!tree->IsEmpty()) {
            return error(
                fmt::format("template: multiple definition of template {}", GoQuote(name)));
        }
        return true;
    }

    // Called after "{{define" is consumed. The name must be a string literal; the body is read
    // with a fresh scope holding only "$", the outer scope is put back afterwards, and an {{else}}
    // ending the body is an error.
    bool definition() {
        const TToken& t = next();
        if (t.Type != EToken::String && t.Type != EToken::RawString)
            return unexpected(t, "define clause");
        std::string name;
        if (!unquote(t.Val, name)) return error(fmt::format("invalid syntax: {}", t.Val));
        if (!expect(EToken::RightDelim, "define clause")) return false;
        auto saved = std::exchange(vars_, {"$"});
        auto list = std::make_unique<TListNode>(peek().Line, peek().Col);
        EItem end;
        if (!itemList(*list, end)) return false;
        if (end != EItem::End) return error("unexpected {{else}} in define clause");
        vars_ = std::move(saved);
        return add(std::move(name), std::move(list));
    }

    // Reads nodes up to {{end}} or {{else}}, which it reports in `end`.
    bool itemList(TListNode& list, EItem& end) {
        // Checked after entering, so the bound holds however lists and pipelines alternate.
        TNesting nesting(depth_);
        if (depth_ > kMaxNesting) return error("max expression depth exceeded");
        while (true) {
            // Consuming Eof points line_ at the end of the text for the message.
            if (peek().Type == EToken::Eof) {
                next();
                return error("unexpected EOF");
            }
            TItem item = textOrAction();
            if (failed_) return false;
            if (item.Kind != EItem::Node) {
                end = item.Kind;
                return true;
            }
            list.Nodes.push_back(std::move(item.Node));
        }
    }

    // Any token other than text or a left delimiter, including an Error token, is reported; the
    // returned item is then empty and callers check failed_.
    TItem textOrAction() {
        const TToken& t = next();
        TItem item;
        switch (t.Type) {
            case EToken::Text:
                item.Node = std::make_unique<TTextNode>(t.Line, t.Col, std::string(t.Val));
                return item;
            case EToken::LeftDelim:
                return action();
            default:
                unexpected(t, "input");
                return item;
        }
    }

    TItem action() {
        const TToken& t = next();
        TItem item;
        switch (t.Type) {
            case EToken::Block:
                item.Node = blockControl();
                return item;
            case EToken::Else:
                // "{{else if" and "{{else with" leave the keyword for the branch to read.
                if (peek().Type != EToken::If && peek().Type != EToken::With &&
                    !expect(EToken::RightDelim, "else"))
                    return item;
                item.Kind = EItem::Else;
                return item;
            case EToken::End:
                // If the delimiter is missing, the item stays an empty node and failed_ is set.
                if (expect(EToken::RightDelim, "end")) item.Kind = EItem::End;
                return item;
            case EToken::If:
                item.Node = control<TIfNode>("if");
                return item;
            case EToken::Range:
                item.Node = control<TRangeNode>("range");
                return item;
            case EToken::With:
                item.Node = control<TWithNode>("with");
                return item;
            case EToken::Template:
                item.Node = templateControl();
                return item;
            default:
                break;
        }
        // Not a keyword: the token is put back so the pipeline reads it as its first operand.
        backup();
        const TToken& first = peek();
        auto node = std::make_unique<TActionNode>(first.Line, first.Col);
        node->Pipe = pipeline("command", EToken::RightDelim);
        if (node->Pipe) item.Node = std::move(node);
        return item;
    }

    // Reads an if, range or with: its pipeline up to "}}", the body up to {{end}} or {{else}}, and
    // an optional else part. Variables declared in the pipeline or the body are dropped when the
    // node ends, by cutting vars_ back to mark.
    template <class T>
    TNodePtr control(std::string_view context) {
        const TToken& first = peek();
        auto node = std::make_unique<T>(first.Line, first.Col);
        size_t mark = vars_.size();
        node->Pipe = pipeline(context, EToken::RightDelim);
        if (!node->Pipe) return nullptr;
        node->List = std::make_unique<TListNode>(peek().Line, peek().Col);
        EItem end;
        if (!itemList(*node->List, end)) return nullptr;
        if (end == EItem::Else) {
            node->ElseList = std::make_unique<TListNode>(peek().Line, peek().Col);
            // "{{else if x}}" reads as "{{else}}{{if x}}...{{end}}{{end}}", sharing the end.
            if (context == "if" && peek().Type == EToken::If) {
                next();
                auto inner = control<TIfNode>("if");
                if (!inner) return nullptr;
                node->ElseList->Nodes.push_back(std::move(inner));
            } else if (context == "with" && peek().Type == EToken::With) {
                next();
                auto inner = control<TWithNode>("with");
                if (!inner) return nullptr;
                node->ElseList->Nodes.push_back(std::move(inner));
            } else {
                if (!itemList(*node->ElseList, end)) return nullptr;
                // A second {{else}} in the same node is an error.
                if (end != EItem::End) {
                    error("expected end; found {{else}}");
                    return nullptr;
                }
            }
        }
        vars_.resize(mark);
        return node;
    }

    bool templateName(const TToken& t, std::string_view context, std::string& name) {
        if (t.Type != EToken::String && t.Type != EToken::RawString) return unexpected(t, context);
        if (!unquote(t.Val, name)) return error(fmt::format("invalid syntax: {}", t.Val));
        return true;
    }

    // {{template "n"}} may omit the pipeline, leaving Pipe null.
    TNodePtr templateControl() {
        const TToken& t = next();
        auto node = std::make_unique<TTemplateNode>(t.Line, t.Col);
        if (!templateName(t, "template clause", node->Name)) return nullptr;
        if (peek().Type == EToken::RightDelim) {
            next();
        } else {
            node->Pipe = pipeline("template clause", EToken::RightDelim);
            if (!node->Pipe) return nullptr;
        }
        return node;
    }

    // {{block "name" pipeline}} body {{end}}: defines the template and calls it.
    TNodePtr blockControl() {
        // Unlike template, block requires a pipeline; its body is read with a fresh scope and
        // added as a tree right away, before the enclosing tree, and the returned node calls it.
        const TToken& t = next();
        auto node = std::make_unique<TTemplateNode>(t.Line, t.Col);
        if (!templateName(t, "block clause", node->Name)) return nullptr;
        node->Pipe = pipeline("block clause", EToken::RightDelim);
        if (!node->Pipe) return nullptr;
        auto saved = std::exchange(vars_, {"$"});
        auto list = std::make_unique<TListNode>(peek().Line, peek().Col);
        EItem end;
        if (!itemList(*list, end)) return nullptr;
        if (end != EItem::End) {
            error("unexpected {{else}} in block clause");
            return nullptr;
        }
        vars_ = std::move(saved);
        if (!add(node->Name, std::move(list))) return nullptr;
        return node;
    }

    // Holds only the variable's name; operand() appends any fields.
    std::unique_ptr<TVariableNode> variable(const TToken& t) {
        auto v = std::make_unique<TVariableNode>(t.Line, t.Col);
        v->Ident.emplace_back(t.Val);
        return v;
    }

    // Linear search over every name in scope; redeclaring a name just appends it again.
    bool declared(std::string_view name) const {
        return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
    }

    // Reads optional declarations, then commands separated by '|', up to the end token, which it
    // consumes.
    std::unique_ptr<TPipeNode> pipeline(std::string_view context, EToken end) {
        TNesting nesting(depth_);
        if (depth_ > kMaxNesting) {
            error("max expression depth exceeded");
            return nullptr;
        }
        auto pipe = std::make_unique<TPipeNode>(peek().Line, peek().Col);
        // Declarations are "$x :=" or "$x =" with one variable, or "$i, $e :=" in range only; for
        // "range $i, $e := ." the comma after $i continues the loop and $e then ends it at ":=".
        while (peek().Type == EToken::Variable) {
            const TToken& v = next();
            const TToken& after = peek();
            if (after.Type == EToken::Assign || after.Type == EToken::Declare) {
                next();
                pipe->IsAssign = after.Type == EToken::Assign;
                // Assignment needs a variable already in scope; declaration adds one.
                if (pipe->IsAssign && !declared(v.Val)) {
                    error(fmt::format("undefined variable {}", GoQuote(v.Val)));
                    return nullptr;
                }
                pipe->Decl.push_back(variable(v));
                vars_.emplace_back(v.Val);
                break;
            }
            if (after.Type == EToken::Char && after.Val == ",") {
                next();
                pipe->Decl.push_back(variable(v));
                vars_.emplace_back(v.Val);
                if (context == "range" && pipe->Decl.size() < 2) {
                    EToken p = peek().Type;
                    if (p == EToken::Variable || p == EToken::RightDelim || p == EToken::RightParen)
                        continue;
                    error("range can only initialize variables");
                    return nullptr;
                }
                // A comma outside range, or after a second variable, is rejected.
                error(fmt::format("too many declarations in {}", context));
                return nullptr;
            }
            // A variable not followed by :=, = or ',' is an operand; putting it back lets
            // command() read it.
            backup();
            break;
        }
        bool afterPipe = false;
        while (true) {
            const TToken& t = next();
            if (t.Type == end) {
                if (pipe->Cmds.empty()) {
                    error(fmt::format("missing value for {}", context));
                    return nullptr;
                }
                // A trailing '|' as in "{{.A |}}" leaves afterPipe set.
                if (afterPipe) {
                    error(fmt::format("missing command after | in {}", context));
                    return nullptr;
                }
                // Each stage after the first receives the previous value, so it must start with
                // something callable; a literal or dot there fails, e.g. "{{.A | 3}}" reports
                // stage 2.
                for (size_t i = 1; i < pipe->Cmds.size(); ++i) {
                    switch (pipe->Cmds[i]->Args[0]->Kind) {
                        case ENode::Bool:
                        case ENode::Dot:
                        case ENode::Nil:
                        case ENode::Number:
                        case ENode::String:
                            error(
                                fmt::format("non executable command in pipeline stage {}", i + 1));
                            return nullptr;
                        default:
                            break;
                    }
                }
                return pipe;
            }
            switch (t.Type) {
                case EToken::Bool:
                case EToken::CharConstant:
                case EToken::Dot:
                case EToken::Field:
                case EToken::Identifier:
                case EToken::Number:
                case EToken::Nil:
                case EToken::RawString:
                case EToken::String:
                case EToken::Variable:
                // Tokens that can begin an operand are put back for command(), which also reports
                // through afterPipe whether it ended with '|'.
                case EToken::LeftParen: {
                    backup();
                    auto cmd = command(afterPipe);
                    if (!cmd) return nullptr;
                    pipe->Cmds.push_back(std::move(cmd));
                    break;
                }
                default:
                    unexpected(t, context);
                    return nullptr;
            }
        }
    }

    // One command; `piped` tells whether it ended with '|'.
    std::unique_ptr<TCommandNode> command(bool& piped) {
        auto cmd = std::make_unique<TCommandNode>(peek().Line, peek().Col);
        piped = false;
        while (true) {
            // A null operand without failed_ means the token could not start a term and was put
            // back.
            TNodePtr arg = operand();
            if (failed_) return nullptr;
            bool had = arg != nullptr;
            if (arg) cmd->Args.push_back(std::move(arg));
            const TToken& t = peek();
            // The closing ")" or "}}" is left for pipeline() to consume.
            if (t.Type == EToken::RightDelim || t.Type == EToken::RightParen) break;
            if (t.Type == EToken::Pipe) {
                next();
                piped = true;
                break;
            }
            // Operands must be separated by white space; otherwise, or for a token that starts no
            // operand, the next token is reported.
            if (had && t.SpaceBefore) continue;
            unexpected(next(), "operand");
            return nullptr;
        }
        if (cmd->Args.empty()) {
            error("empty command");
            return nullptr;
        }
        return cmd;
    }

    // A term directly followed by field tokens with no space forms one operand: fields join a
    // field or variable node, and attach to a function or parenthesized pipeline through a chain
    // node, while literals and dot take none. E.g. ".A.B" is one field node with Ident {"A", "B"}.
    TNodePtr operand() {
        TNodePtr node = term();
        if (!node) return nullptr;
        if (peek().Type != EToken::Field || peek().SpaceBefore) return node;
        std::vector<std::string> fields;
        while (peek().Type == EToken::Field && !peek().SpaceBefore)
            fields.emplace_back(next().Val.substr(1));
        switch (node->Kind) {
            case ENode::Field: {
                auto& f = static_cast<TFieldNode&>(*node).Ident;
                f.insert(f.end(), fields.begin(), fields.end());
                return node;
            }
            case ENode::Variable: {
                auto& v = static_cast<TVariableNode&>(*node).Ident;
                v.insert(v.end(), fields.begin(), fields.end());
                return node;
            }
            case ENode::Bool:
            case ENode::String:
            case ENode::Number:
            case ENode::Nil:
            case ENode::Dot:
                error(fmt::format("unexpected . after term {}", GoQuote(node->String())));
                return nullptr;
            default: {
                auto chain = std::make_unique<TChainNode>(node->Line, node->Col);
                chain->Node = std::move(node);
                chain->Field = std::move(fields);
                return chain;
            }
        }
    }

    TNodePtr term() {
        const TToken& t = next();
        switch (t.Type) {
            case EToken::Identifier: {
                auto id = std::make_unique<TIdentifierNode>(t.Line, t.Col);
                id->Name = std::string(t.Val);
                // A registered function takes precedence over a builtin of the same name; an
                // unknown name fails at parse time.
                if (auto it = funcs_.find(t.Val); it != funcs_.end()) {
                    id->Fn = it->second;
                } else {
                    id->Builtin = FindBuiltin(t.Val);
                    if (id->Builtin == EBuiltin::None) {
                        error(fmt::format("function {} not defined", GoQuote(t.Val)));
                        return nullptr;
                    }
                }
                return id;
            }
            case EToken::Dot:
                return std::make_unique<TDotNode>(t.Line, t.Col);
            case EToken::Nil:
                return std::make_unique<TNilNode>(t.Line, t.Col);
            case EToken::Variable:
                // The variable must already be declared in an enclosing scope at this point of the
                // text.
                if (!declared(t.Val)) {
                    error(fmt::format("undefined variable {}", GoQuote(t.Val)));
                    return nullptr;
                }
                return variable(t);
            case EToken::Field: {
                auto f = std::make_unique<TFieldNode>(t.Line, t.Col);
                f->Ident.emplace_back(t.Val.substr(1));
                return f;
            }
            case EToken::Bool: {
                auto b = std::make_unique<TBoolNode>(t.Line, t.Col);
                b->Value = TValue(t.Val == "true");
                return b;
            }
            case EToken::CharConstant:
            case EToken::Number:
                // A character constant becomes a number holding its code point.
                return number(t);
            case EToken::LeftParen: {
                // The pipeline node itself is the operand; printing puts it back in parentheses.
                auto p = pipeline("parenthesized pipeline", EToken::RightParen);
                if (!p) return nullptr;
                return p;
            }
            case EToken::String:
            case EToken::RawString: {
                auto s = std::make_unique<TStringNode>(t.Line, t.Col);
                std::string text;
                if (!unquote(t.Val, text)) {
                    error(fmt::format("invalid syntax: {}", t.Val));
                    return nullptr;
                }
                s->Quoted = std::string(t.Val);
                s->Value = TValue(std::move(text));
                return s;
            }
            default:
                // Not a term: the token is put back and null returned without an error, leaving
                // the report to the caller.
                backup();
                return nullptr;
        }
    }

    // Source keeps the literal as written for printing. A character constant must unquote to
    // exactly one rune filling the whole text, so 'ab' fails.
    TNodePtr number(const TToken& t) {
        auto n = std::make_unique<TNumberNode>(t.Line, t.Col);
        n->Source = std::string(t.Val);
        if (t.Type == EToken::CharConstant) {
            std::string text;
            uint32_t r = 0;
            if (!unquote(t.Val, text) || text.empty() || DecodeRune(text, 0, r) != text.size()) {
                error(fmt::format("malformed character constant: {}", t.Val));
                return nullptr;
            }
            n->Value = TValue(static_cast<int64_t>(r));
            return n;
        }
        int64_t v = 0;
        if (!parseInteger(t.Val, v)) {
            // Only integers are supported: a literal with '.', 'e', 'E', 'p' or 'P' and no x
            // prefix is reported as not an integer, e.g. "1.5"; other failures, such as
            // "9223372036854775808" which overflows, are illegal syntax.
            bool isFloat = t.Val.find_first_of(".eEpP") != std::string_view::npos &&
                           t.Val.find_first_of("xX") == std::string_view::npos;
            error(isFloat ? fmt::format("number {} is not an integer", t.Val)
                          : fmt::format("illegal number syntax: {}", GoQuote(t.Val)));
            return nullptr;
        }
        n->Value = TValue(v);
        return n;
    }

    std::string_view name_;
    // A reference to the caller's tokens, which must outlive the parser.
    const std::vector<TToken>& toks_;
    std::string lexError_;
    const TFuncTable& funcs_;
    size_t pos_ = 0;
    int line_ = 1;
    bool failed_ = false;
    int depth_ = 0;  // nested lists and pipelines being read
    // Names of variables in scope, innermost last; "$" is always first.
    std::vector<std::string> vars_;
};

}  // namespace

// Lexes the whole text first and hands the lexer's message to the parser, which reports it only on
// reaching the Error token, so an earlier parse error is reported instead. On success every tree
// read from the text is returned.
HError::TResult<std::vector<std::shared_ptr<TTree>>> Parse(std::string_view name,
                                                           std::string_view text,
                                                           const TFuncTable& funcs) {
    TLexResult lex = Lex(text);
    TParser p(name, lex.Tokens, std::move(lex.Error), funcs);
    if (!p.Run()) return HError::TError(std::move(p.Err));
    return std::move(p.Trees);
}

}  // namespace HTemplate
