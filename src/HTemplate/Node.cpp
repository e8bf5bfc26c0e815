/*
 * Implements deep copying and printing of parsed template nodes. Nodes that own children clone
 * each one in their copy constructors, so a copy shares no nodes with its source and TTree::CopyAs
 * can hand out an independent, renamed tree. Print writes nodes back in template syntax for
 * messages, recursing through lists, pipelines and commands; IsEmpty tells whether a tree holds
 * only white space text.
 */
#include "HTemplate/Node.hpp"

#include "HTemplate/Print.hpp"

namespace HTemplate {

TListNode::TListNode(const TListNode& o) : TNodeOf(o) {
    Nodes.reserve(o.Nodes.size());
    for (const auto& n : o.Nodes) Nodes.push_back(n->Clone());
}

void TListNode::Print(std::string& out) const {
    for (const auto& n : Nodes) n->Print(out);
}

// Prints Text as written, not the Out form.
void TTextNode::Print(std::string& out) const {
    out += Text;
}

// Joins the variable and its fields with dots, e.g. {"$x", "A"} prints "$x.A".
void TVariableNode::Print(std::string& out) const {
    for (size_t i = 0; i < Ident.size(); ++i) {
        if (i > 0) out += '.';
        out += Ident[i];
    }
}

TCommandNode::TCommandNode(const TCommandNode& o) : TNodeOf(o) {
    Args.reserve(o.Args.size());
    for (const auto& a : o.Args) Args.push_back(a->Clone());
}

// A nested pipeline argument is wrapped in parentheses, so "len (.A | f)" prints back as written.
void TCommandNode::Print(std::string& out) const {
    for (size_t i = 0; i < Args.size(); ++i) {
        if (i > 0) out += ' ';
        if (Args[i]->Kind == ENode::Pipe) {
            out += '(';
            Args[i]->Print(out);
            out += ')';
        } else {
            Args[i]->Print(out);
        }
    }
}

TPipeNode::TPipeNode(const TPipeNode& o) : TNodeOf(o), IsAssign(o.IsAssign) {
    for (const auto& d : o.Decl) Decl.push_back(CloneAs(d));
    for (const auto& c : o.Cmds) Cmds.push_back(CloneAs(c));
}

void TPipeNode::Print(std::string& out) const {
    for (size_t i = 0; i < Decl.size(); ++i) {
        if (i > 0) out += ", ";
        Decl[i]->Print(out);
    }
    if (!Decl.empty()) out += IsAssign ? " = " : " := ";
    for (size_t i = 0; i < Cmds.size(); ++i) {
        if (i > 0) out += " | ";
        Cmds[i]->Print(out);
    }
}

void TActionNode::Print(std::string& out) const {
    out += "{{";
    Pipe->Print(out);
    out += "}}";
}

void PrintBranch(std::string& out, std::string_view keyword, const TPipeNode& pipe,
                 const TListNode& list, const TListNode* elseList) {
    out += "{{";
    out += keyword;
    out += ' ';
    pipe.Print(out);
    out += "}}";
    list.Print(out);
    // An else-if chain is stored as an if inside ElseList, so it prints as "{{else}}{{if
    // ...}}...{{end}}{{end}}".
    if (elseList) {
        out += "{{else}}";
        elseList->Print(out);
    }
    out += "{{end}}";
}

void TTemplateNode::Print(std::string& out) const {
    out += "{{template ";
    AppendGoQuote(out, Name);
    if (Pipe) {
        out += ' ';
        Pipe->Print(out);
    }
    out += "}}";
}

void TFieldNode::Print(std::string& out) const {
    for (const auto& f : Ident) {
        out += '.';
        out += f;
    }
}

// A pipeline base is parenthesized, giving e.g. "(f .X).Y".
void TChainNode::Print(std::string& out) const {
    if (Node->Kind == ENode::Pipe) {
        out += '(';
        Node->Print(out);
        out += ')';
    } else {
        Node->Print(out);
    }
    for (const auto& f : Field) {
        out += '.';
        out += f;
    }
}

std::shared_ptr<TTree> TTree::CopyAs(std::string name) const {
    auto t = std::make_shared<TTree>();
    t->Name = std::move(name);
    t->BaseName = BaseName;
    t->ParseName = ParseName;
    t->Root = CloneAs(Root);
    return t;
}

namespace {

// Only text made of spaces, tabs, CRs and newlines, or lists of such, count as empty; any other
// node, even one that prints nothing, makes the tree non-empty.
bool emptyNode(const TNode& n) {
    switch (n.Kind) {
        case ENode::Text:
            for (char c : static_cast<const TTextNode&>(n).Text)
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
            return true;
        case ENode::List:
            for (const auto& m : static_cast<const TListNode&>(n).Nodes)
                if (!emptyNode(*m)) return false;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool TTree::IsEmpty() const {
    return !Root || emptyNode(*Root);
}

}  // namespace HTemplate
