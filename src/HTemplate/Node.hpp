#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HTemplate/Escapers.hpp"
#include "HTemplate/Funcs.hpp"
#include "HTemplate/Template.hpp"

namespace HTemplate {

struct TTree;

enum class ENode : uint8_t {
    List,
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Pipe,
    Command,
    Field,
    Chain,
    Variable,
    Dot,
    Nil,
    Bool,
    Number,
    String,
    Identifier,
};

// One node of a parsed template. Copies are deep and carry nothing of the escaping, so a
// template can be copied and escaped anew for another context.
struct TNode {
    TNode(ENode kind, int line, int col) : Kind(kind), Line(line), Col(col) {}
    TNode(const TNode&) = default;
    TNode& operator=(const TNode&) = delete;
    virtual ~TNode() = default;

    virtual std::unique_ptr<TNode> Clone() const = 0;
    // The node in template syntax, for messages.
    virtual void Print(std::string& out) const = 0;
    std::string String() const {
        std::string s;
        Print(s);
        return s;
    }

    const ENode Kind;
    int Line;
    int Col;
};

using TNodePtr = std::unique_ptr<TNode>;

template <class T, ENode K>
struct TNodeOf : TNode {
    TNodeOf(int line, int col) : TNode(K, line, col) {}
    std::unique_ptr<TNode> Clone() const override {
        return std::make_unique<T>(static_cast<const T&>(*this));
    }
};

template <class T>
std::unique_ptr<T> CloneAs(const std::unique_ptr<T>& p) {
    return p ? std::unique_ptr<T>(static_cast<T*>(p->Clone().release())) : nullptr;
}

struct TListNode final : TNodeOf<TListNode, ENode::List> {
    using TNodeOf::TNodeOf;
    TListNode(const TListNode& o);
    void Print(std::string& out) const override;
    std::vector<TNodePtr> Nodes;
};

struct TTextNode final : TNodeOf<TTextNode, ENode::Text> {
    TTextNode(int line, int col, std::string text)
        : TNodeOf(line, col), Text(std::move(text)), Out(Text) {}
    TTextNode(const TTextNode& o) : TNodeOf(o), Text(o.Text), Out(o.Text) {}
    void Print(std::string& out) const override;
    std::string Text;  // as written
    std::string Out;   // as sent: HTML comments dropped, stray '<' escaped
};

struct TVariableNode final : TNodeOf<TVariableNode, ENode::Variable> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override;
    std::vector<std::string> Ident;  // "$x", then field names
};

struct TCommandNode final : TNodeOf<TCommandNode, ENode::Command> {
    using TNodeOf::TNodeOf;
    TCommandNode(const TCommandNode& o);
    void Print(std::string& out) const override;
    std::vector<TNodePtr> Args;
};

struct TPipeNode final : TNodeOf<TPipeNode, ENode::Pipe> {
    using TNodeOf::TNodeOf;
    TPipeNode(const TPipeNode& o);
    void Print(std::string& out) const override;
    bool IsAssign = false;  // "=" rather than ":="
    std::vector<std::unique_ptr<TVariableNode>> Decl;
    std::vector<std::unique_ptr<TCommandNode>> Cmds;
};

// How the escaper joined its stages to an action that ends in html, js or urlquery itself.
enum class EPredef : uint8_t {
    None,      // run the whole pipeline, then the stages
    DropLast,  // the pipeline's last command is one of the stages: run it there
    EvalArgs,  // {{html .A .B}}: print the arguments, then run the stages
};

struct TActionNode final : TNodeOf<TActionNode, ENode::Action> {
    using TNodeOf::TNodeOf;
    TActionNode(const TActionNode& o) : TNodeOf(o), Pipe(CloneAs(o.Pipe)) {}
    void Print(std::string& out) const override;
    std::unique_ptr<TPipeNode> Pipe;
    // Set by the escaper.
    std::vector<EEscaper> Escapers;
    EPredef Predef = EPredef::None;
};

void PrintBranch(std::string& out, std::string_view keyword, const TPipeNode& pipe,
                 const TListNode& list, const TListNode* elseList);

// if, range and with.
template <class T, ENode K>
struct TBranchNode : TNodeOf<T, K> {
    using TNodeOf<T, K>::TNodeOf;
    TBranchNode(const TBranchNode& o)
        : TNodeOf<T, K>(o),
          Pipe(CloneAs(o.Pipe)),
          List(CloneAs(o.List)),
          ElseList(CloneAs(o.ElseList)) {}
    void Print(std::string& out) const override {
        PrintBranch(out,
                    K == ENode::If      ? "if"
                    : K == ENode::Range ? "range"
                                        : "with",
                    *Pipe, *List, ElseList.get());
    }
    std::unique_ptr<TPipeNode> Pipe;
    std::unique_ptr<TListNode> List;
    std::unique_ptr<TListNode> ElseList;  // may be null
};

struct TIfNode final : TBranchNode<TIfNode, ENode::If> {
    using TBranchNode::TBranchNode;
};
struct TRangeNode final : TBranchNode<TRangeNode, ENode::Range> {
    using TBranchNode::TBranchNode;
};
struct TWithNode final : TBranchNode<TWithNode, ENode::With> {
    using TBranchNode::TBranchNode;
};

struct TTemplateNode final : TNodeOf<TTemplateNode, ENode::Template> {
    using TNodeOf::TNodeOf;
    TTemplateNode(const TTemplateNode& o) : TNodeOf(o), Name(o.Name), Pipe(CloneAs(o.Pipe)) {}
    void Print(std::string& out) const override;
    std::string Name;
    std::unique_ptr<TPipeNode> Pipe;  // may be null
    // Set by the escaper: the template, escaped for the context of the call.
    const TTree* Target = nullptr;
};

struct TFieldNode final : TNodeOf<TFieldNode, ENode::Field> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override;
    std::vector<std::string> Ident;
};

struct TChainNode final : TNodeOf<TChainNode, ENode::Chain> {
    using TNodeOf::TNodeOf;
    TChainNode(const TChainNode& o) : TNodeOf(o), Node(o.Node->Clone()), Field(o.Field) {}
    void Print(std::string& out) const override;
    TNodePtr Node;
    std::vector<std::string> Field;
};

struct TDotNode final : TNodeOf<TDotNode, ENode::Dot> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override { out += '.'; }
};

struct TNilNode final : TNodeOf<TNilNode, ENode::Nil> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override { out += "nil"; }
};

struct TBoolNode final : TNodeOf<TBoolNode, ENode::Bool> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override {
        out += Value.Bool() && *Value.Bool() ? "true" : "false";
    }
    TValue Value;
};

struct TNumberNode final : TNodeOf<TNumberNode, ENode::Number> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override { out += Source; }
    TValue Value;
    std::string Source;
};

struct TStringNode final : TNodeOf<TStringNode, ENode::String> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override { out += Quoted; }
    TValue Value;
    std::string Quoted;
};

struct TIdentifierNode final : TNodeOf<TIdentifierNode, ENode::Identifier> {
    using TNodeOf::TNodeOf;
    void Print(std::string& out) const override { out += Name; }
    std::string Name;
    EBuiltin Builtin = EBuiltin::None;
    std::shared_ptr<const TFunction> Fn;  // when Builtin is None
};

// A named template.
struct TTree {
    std::string Name;       // in the set; copies escaped for another context carry a suffix
    std::string BaseName;   // as the author named it
    std::string ParseName;  // the file (template) it was written in, for messages
    std::unique_ptr<TListNode> Root;

    std::shared_ptr<TTree> CopyAs(std::string name) const;
    // Only white space, comments and empty parts: such a tree does not replace a defined one.
    bool IsEmpty() const;
};

}  // namespace HTemplate
