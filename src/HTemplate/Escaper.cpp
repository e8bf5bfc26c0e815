/*
 * Works out, for one named template, the HTML context at each action and text node by walking its
 * parse tree from the Text context. It picks an escaper chain for each action, rewrites text
 * nodes, and makes copies of called templates for each context they are entered in. All results
 * collect in a TEdits and touch the namespace and nodes only in Commit, which EscapeTemplate calls
 * once the walk has ended in Text. A template that calls itself is walked in a child escaper, and
 * its edits are merged back only when its assumed end context holds. The branches of if, range and
 * with are joined into one context.
 */
#include "HTemplate/Escaper.hpp"

#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

// The escaper stages chosen for one action, plus how a trailing html or urlquery call in its
// pipeline is handled.
struct TActionEdit {
    std::vector<EEscaper> Escapers;
    EPredef Predef = EPredef::None;
};

// What one escaping pass found; kept apart from the trees until the whole pass succeeds.
struct TEdits {
    // Output maps a mangled template name to its end context, and Derived maps it to its copied
    // tree. Called holds the mangled names reached during the pass. The last three maps hold
    // per-node edits, keyed by node pointer.
    std::map<std::string, TContext, std::less<>> Output;
    std::map<std::string, std::shared_ptr<TTree>, std::less<>> Derived;
    std::set<std::string, std::less<>> Called;
    std::unordered_map<TActionNode*, TActionEdit> Actions;
    std::unordered_map<TTemplateNode*, std::string> Templates;
    std::unordered_map<TTextNode*, std::string> Texts;
};

// True only for an identifier naming the html or urlquery builtin. For any identifier, which is
// written even when the result is false.
bool isPredefined(const TNode& n, EBuiltin& which) {
    if (n.Kind != ENode::Identifier) return false;
    const auto& id = static_cast<const TIdentifierNode&>(n);
    which = id.Builtin;
    return which == EBuiltin::Html || which == EBuiltin::UrlQuery;
}

// Stages that the html or urlquery function can stand in for.
bool equivalent(EBuiltin predef, EEscaper e) {
    if (predef == EBuiltin::Html) return e == EEscaper::Html;
    return e == EEscaper::UrlEscaper || e == EEscaper::UrlNormalizer;
}

// Only s is uppercased, so prefix must already be uppercase; "<!doctype html>" matches
// "<!DOCTYPE".
bool startsWithFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// Walks one tree; tree_ only supplies the file name for error positions.
class TEscaper {
  public:
    TEscaper(TNamespace& ns, const TTree* tree) : ns_(ns), tree_(tree) {}

    // Returns the end context of template name when it is entered in context c, and sets dname to
    // the mangled name its call will use. A cached context in Output is returned at once. For a
    // template still being walked, that cached value is the context body assumed for it.
    TContext Tree(const TContext& c, const TNode* call, const std::string& name,
                  std::string& dname) {
        dname = c.Mangle(name);
        // Recorded before the cache check, so body notices a recursive call even when the cached
        // assumption answers it.
        st_.Called.insert(dname);
        if (const TContext* out = output(dname)) return *out;
        const TTree* t = lookup(name);
        if (!t) {
            if (call) return failure(*call, fmt::format("no such template {}", GoQuote(name)));
            return TContext::Failure(fmt::format("no such template {}", GoQuote(name)));
        }
        // The first time a new context is seen, a copy is made under the mangled name; later
        // lookups find it in Derived.
        if (dname != name) {
            const TTree* dt = lookup(dname);
            if (!dt) {
                auto copy = t->CopyAs(dname);
                dt = copy.get();
                st_.Derived.emplace(dname, std::move(copy));
            }
            t = dt;
        }
        return outputContext(c, *t);
    }

    // Derived is copied into the namespace before template nodes are resolved, so derived names
    // can be found by ns_.Lookup.
    void Commit() {
        for (auto& [k, v] : st_.Output) ns_.Output[k] = v;
        for (auto& [k, v] : st_.Derived) ns_.Derived[k] = v;
        for (auto& [node, edit] : st_.Actions) {
            node->Escapers = std::move(edit.Escapers);
            node->Predef = edit.Predef;
        }
        for (auto& [node, text] : st_.Texts) node->Out = std::move(text);
        for (auto& [node, name] : st_.Templates) node->Target = ns_.Lookup(name);
    }

  private:
    // Gets only Output and Derived, so nested calls see earlier results, while its node edits
    // start empty and can be thrown away.
    TEscaper child(const TTree* tree) const {
        TEscaper e(ns_, tree);
        e.st_.Output = st_.Output;
        e.st_.Derived = st_.Derived;
        return e;
    }

    // Values from e overwrite this escaper's entries with the same key.
    void merge(TEscaper& e) {
        for (auto& [k, v] : e.st_.Output) st_.Output[k] = std::move(v);
        for (auto& [k, v] : e.st_.Derived) st_.Derived[k] = std::move(v);
        st_.Called.insert(e.st_.Called.begin(), e.st_.Called.end());
        for (auto& [k, v] : e.st_.Actions) st_.Actions[k] = std::move(v);
        for (auto& [k, v] : e.st_.Templates) st_.Templates[k] = std::move(v);
        for (auto& [k, v] : e.st_.Texts) st_.Texts[k] = std::move(v);
    }

    // Results from this pass come before those in the namespace.
    const TContext* output(std::string_view dname) const {
        if (auto it = st_.Output.find(dname); it != st_.Output.end()) return &it->second;
        if (auto it = ns_.Output.find(dname); it != ns_.Output.end()) return &it->second;
        return nullptr;
    }

    // Namespace trees come first, then copies made in this pass.
    const TTree* lookup(std::string_view name) const {
        if (const TTree* t = ns_.Lookup(name)) return t;
        if (auto it = st_.Derived.find(name); it != st_.Derived.end()) return it->second.get();
        return nullptr;
    }

    // Gives "file:line:col", with an empty file part when there is no tree.
    std::string where(const TNode& n) const {
        return fmt::format("{}:{}:{}", tree_ ? tree_->ParseName : std::string(), n.Line, n.Col);
    }

    TContext failure(const TNode& n, std::string msg) const {
        return TContext::Failure(std::move(msg), where(n));
    }

    // A template's end context; a template that calls itself is assumed to end where it
    // starts, then where that first pass ended, until the assumption holds.
    TContext outputContext(const TContext& c, const TTree& t) {
        // For example, a self-calling template entered in Text is first walked assuming it ends in
        // Text. If that walk ends in Attr, it is walked again assuming Attr; if it then ends in
        // Attr too, Attr is accepted.
        bool ok = false;
        TContext c1 = body(c, t, ok);
        if (!ok && c1.State != EState::Error) {
            bool ok2 = false;
            TContext c2 = body(c1, t, ok2);
            if (ok2) {
                c1 = c2;
                ok = true;
            }
        }
        if (!ok && c1.State != EState::Error)
            return failure(*t.Root,
                           fmt::format("cannot compute output context for template {}", t.Name));
        if (ok) st_.Output[t.Name] = c1;
        return c1;
    }

    TContext body(const TContext& c, const TTree& t, bool& ok) {
        // Seeding Output with c first makes any recursive call under this name return c.
        st_.Output[t.Name] = c;
        TEscaper e = child(&t);
        TContext c1 = e.list(c, t.Root.get());
        // Accepted when there is no error and, if the template called itself, it ended where it
        // was assumed to end.
        ok = c1.State != EState::Error && (!e.st_.Called.contains(t.Name) || c1 == c);
        if (ok) merge(e);
        return c1;
    }

    // A null list changes nothing. The walk stops at the first error and returns it.
    TContext list(TContext c, TListNode* n) {
        if (!n) return c;
        for (auto& m : n->Nodes) {
            c = node(std::move(c), *m);
            if (c.State == EState::Error) break;
        }
        return c;
    }

    // Node kinds not listed leave the context unchanged.
    TContext node(TContext c, TNode& n) {
        switch (n.Kind) {
            case ENode::Action:
                return action(std::move(c), static_cast<TActionNode&>(n));
            case ENode::Text:
                return text(std::move(c), static_cast<TTextNode&>(n));
            case ENode::List:
                return list(std::move(c), static_cast<TListNode*>(&n));
            case ENode::If: {
                auto& b = static_cast<TIfNode&>(n);
                return branch(c, n, b.List.get(), b.ElseList.get(), "if");
            }
            case ENode::Range: {
                auto& b = static_cast<TRangeNode&>(n);
                return branch(c, n, b.List.get(), b.ElseList.get(), "range");
            }
            case ENode::With: {
                auto& b = static_cast<TWithNode&>(n);
                return branch(c, n, b.List.get(), b.ElseList.get(), "with");
            }
            case ENode::Template: {
                auto& t = static_cast<TTemplateNode&>(n);
                std::string dname;
                TContext out = Tree(c, &n, t.Name, dname);
                // Commit later turns this mangled name into the target tree.
                st_.Templates[&t] = std::move(dname);
                return out;
            }
            default:
                return c;
        }
    }

    // Merges the end contexts of two branches. For example, {URL, PreQuery} joined with {URL,
    // QueryOrFrag} gives {URL, Unknown}; a difference in JsCtx alone becomes JsCtx Unknown. Any
    // other difference fails.
    TContext join(const TContext& a, const TContext& b, const TNode& n, std::string_view name) {
        if (a.State == EState::Error) return a;
        if (b.State == EState::Error) return b;
        if (a == b) return a;
        TContext c = a;
        c.UrlPart = b.UrlPart;
        if (c == b) {
            c.UrlPart = EUrlPart::Unknown;
            return c;
        }
        c = a;
        c.JsCtx = b.JsCtx;
        if (c == b) {
            c.JsCtx = EJsCtx::Unknown;
            return c;
        }
        // <p title={{if .C}}{{.}}{{end}} ends in an unquoted value either way.
        TContext na = Nudge(a), nb = Nudge(b);
        // Recurses only when Nudge changed a context, so the recursion ends.
        if (!(na == a && nb == b)) {
            TContext e = join(na, nb, n, name);
            if (e.State != EState::Error) return e;
        }
        // The doubled braces in the format print as literal braces, giving "{{if}}" and the like.
        return failure(n, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", name,
                                      a.String(), b.String()));
    }

    // A missing list leaves c unchanged, so an if without an else joins the body's end with the
    // context the if started in.
    TContext branch(const TContext& c, const TNode& n, TListNode* body, TListNode* elseList,
                    std::string_view name) {
        TContext c0 = list(c, body);
        if (name == "range") {
            if (c0.State == EState::Error) return c0;
            // The body may run again right after itself: it must leave the context it found.
            TEscaper again = child(tree_);
            TContext c1 = again.list(c0, body);
            c0 = join(c0, c1, n, name);
            if (c0.State == EState::Error) {
                c0.Err = "on range loop re-entry: " + c0.Err;
                c0.ErrAt = where(n);
                return c0;
            }
        }
        TContext c1 = list(c, elseList);
        return join(c0, c1, n, name);
    }

    TContext action(TContext c, TActionNode& n) {
        const auto& cmds = n.Pipe->Cmds;
        if (!n.Pipe->Decl.empty()) return c;  // an assignment writes nothing
        // Nudging first lets an action at the start of an attribute name or value be escaped as
        // part of it.
        c = Nudge(std::move(c));
        for (size_t pos = 0; pos < cmds.size(); ++pos) {
            EBuiltin which;
            // Every command is checked: html or urlquery may only come last, and html may not be
            // used in an unquoted attribute value.
            if (!isPredefined(*cmds[pos]->Args[0], which)) continue;
            if (pos + 1 < cmds.size() ||
                (c.State == EState::Attr && c.Delim == EDelim::SpaceOrTagEnd &&
                 which == EBuiltin::Html))
                return failure(
                    n, fmt::format(
                           "predefined escaper {} disallowed in template",
                           GoQuote(static_cast<const TIdentifierNode&>(*cmds[pos]->Args[0]).Name)));
        }
        std::vector<EEscaper> s;
        switch (c.State) {
            case EState::Error:
                return c;
            case EState::URL:
            case EState::CSSDqStr:
            case EState::CSSSqStr:
            case EState::CSSDqURL:
            case EState::CSSSqURL:
            case EState::CSSURL:
                // At the start of a URL, the value is filtered and then normalized. For example,
                // href="{{.}}" gets UrlFilter, UrlNormalizer, Html. In a CSS string, CssStr takes
                // the normalizer's place.
                switch (c.UrlPart) {
                    case EUrlPart::None:
                        s.push_back(EEscaper::UrlFilter);
                        [[fallthrough]];
                    case EUrlPart::PreQuery:
                        if (c.State == EState::CSSDqStr || c.State == EState::CSSSqStr)
                            s.push_back(EEscaper::CssStr);
                        else
                            s.push_back(EEscaper::UrlNormalizer);
                        break;
                    case EUrlPart::QueryOrFrag:
                        s.push_back(EEscaper::UrlEscaper);
                        break;
                    case EUrlPart::Unknown:
                        return failure(
                            n, fmt::format("{} appears in an ambiguous context within a URL",
                                           n.String()));
                }
                break;
            case EState::JS:
                s.push_back(EEscaper::JsVal);
                // A '/' after a value divides.
                c.JsCtx = EJsCtx::DivOp;
                break;
            case EState::JSDqStr:
            case EState::JSSqStr:
                s.push_back(EEscaper::JsStr);
                break;
            case EState::JSBqStr:
                s.push_back(EEscaper::JsTmplLit);
                break;
            case EState::JSRegexp:
                s.push_back(EEscaper::JsRegexp);
                break;
            case EState::CSS:
                s.push_back(EEscaper::CssValue);
                break;
            case EState::Text:
            case EState::RCDATA:
                s.push_back(EEscaper::Html);
                break;
            // A plain attribute value needs no stage here, only the delimiter stage added below.
            case EState::Attr:
                break;
            // An action in tag position becomes an attribute name.
            case EState::AttrName:
            case EState::Tag:
                c.State = EState::AttrName;
                s.push_back(EEscaper::AttrName);
                break;
            case EState::Srcset:
                s.push_back(EEscaper::Srcset);
                break;
            // Any other non-comment state, such as AfterName or BeforeValue, fails.
            default:
                if (!IsComment(c.State))
                    return failure(n, fmt::format("unexpected context {}", c.String()));
                s.push_back(EEscaper::Comment);
                break;
        }
        // Unquoted values add Nospace; values quoted with either quote add Html.
        switch (c.Delim) {
            case EDelim::None:
                break;
            case EDelim::SpaceOrTagEnd:
                s.push_back(EEscaper::Nospace);
                break;
            default:
                s.push_back(EEscaper::Html);
                break;
        }
        TActionEdit edit;
        // A pipeline that ends in html or urlquery keeps it in place of the stage it equals.
        EBuiltin which;
        const TCommandNode& last = *cmds.back();
        // For example, {{. | html}} in Text turns s={Html} into {PredefHtml} with DropLast. {{html
        // .X}} is a single command with arguments, so it gets EvalArgs instead.
        if (isPredefined(*last.Args[0], which)) {
            bool dup = false;
            for (auto& e : s) {
                if (equivalent(which, e)) {
                    e = which == EBuiltin::Html ? EEscaper::PredefHtml : EEscaper::PredefUrlQuery;
                    dup = true;
                }
            }
            if (dup)
                edit.Predef = cmds.size() == 1 && last.Args.size() > 1 ? EPredef::EvalArgs
                                                                       : EPredef::DropLast;
        }
        edit.Escapers = std::move(s);
        st_.Actions[&n] = std::move(edit);
        return c;
    }

    // The text is consumed in pieces via ContextAfterText. b holds the rewritten text and written
    // is the first byte not yet copied into it. The node is stored in Texts only if something was
    // rewritten.
    TContext text(TContext c, TTextNode& n) {
        std::string_view s = n.Text;
        size_t written = 0, i = 0;
        std::string b;
        while (i != s.size()) {
            size_t nread = 0;
            TContext c1 = ContextAfterText(c, s.substr(i), nread);
            size_t i1 = i + nread;
            // If this piece ends by leaving Text or RCDATA, its last '<' opened the tag and is
            // left as written.
            if (c.State == EState::Text || c.State == EState::RCDATA) {
                size_t end = i1;
                if (c1.State != c.State) {
                    for (size_t j = end; j-- > i;) {
                        if (s[j] == '<') {
                            end = j;
                            break;
                        }
                    }
                }
                // A '<' that opens no tag is written as &lt;, so that no later value can
                // complete it into one.
                for (size_t j = i; j < end; ++j) {
                    // For example, "a < b" becomes "a &lt; b".
                    if (s[j] == '<' && !startsWithFold(s.substr(j), "<!DOCTYPE")) {
                        b.append(s.substr(written, j - written));
                        b += "&lt;";
                        written = j + 1;
                    }
                }
            } else if (IsComment(c.State) && c.Delim == EDelim::None) {
                // Comments are dropped; a JS block comment still separates tokens.
                if (c.State == EState::JSBlockCmt) {
                    // If a dropped JS block comment held a line terminator (CR, LF, U+2028 or
                    // U+2029), it becomes a newline, which keeps the line break; otherwise it
                    // becomes a space.
                    std::string_view part = s.substr(written, i1 - written);
                    bool newline = part.find_first_of("\n\r") != std::string_view::npos ||
                                   part.find("\xE2\x80\xA8") != std::string_view::npos ||
                                   part.find("\xE2\x80\xA9") != std::string_view::npos;
                    b.push_back(newline ? '\n' : ' ');
                } else if (c.State == EState::CSSBlockCmt) {
                    b.push_back(' ');
                }
                // Comment bytes are skipped, not copied.
                written = i1;
            }
            if (c.State != c1.State && IsComment(c1.State) && c1.Delim == EDelim::None) {
                size_t cs = i1 - (c1.State == EState::HTMLCmt ? 4 : 2);
                b.append(s.substr(written, cs - written));
                written = i1;
            }
            if (c1.State == EState::Error) {
                if (c1.ErrAt.empty()) {
                    // The line is the node's line plus the newlines before i.
                    int line = n.Line;
                    for (size_t k = 0; k < i; ++k)
                        if (s[k] == '\n') ++line;
                    c1.ErrAt = fmt::format("{}:{}", tree_ ? tree_->ParseName : std::string(), line);
                }
                return c1;
            }
            // Stops a loop in which neither the position nor the state changes.
            if (i == i1 && c.State == c1.State)
                return failure(n, fmt::format("no progress escaping text at {}", c.String()));
            c = std::move(c1);
            i = i1;
        }
        if (written != 0) {
            // Text after the last edit is kept unless the text ends inside a dropped comment.
            if (!IsComment(c.State) || c.Delim != EDelim::None) b.append(s.substr(written));
            st_.Texts[&n] = std::move(b);
        }
        return c;
    }

    TNamespace& ns_;
    const TTree* tree_;
    TEdits st_;
};

}  // namespace

// Runs the escape from the Text context. Any error is returned with an "html/template:" prefix and
// its position when known. An unknown name fails inside Tree. Edits are committed only when the
// template ends in Text.
HError::TStatus EscapeTemplate(TNamespace& ns, std::string_view name) {
    const TTree* t = ns.Lookup(name);
    TEscaper e(ns, t);
    std::string dname;
    TContext c = e.Tree(TContext{}, nullptr, std::string(name), dname);
    if (c.State == EState::Error) {
        if (c.ErrAt.empty())
            return HError::TError(fmt::format("html/template:{}: {}", name, c.Err));
        return HError::TError(fmt::format("html/template:{}: {}", c.ErrAt, c.Err));
    }
    if (c.State != EState::Text) {
        // The file name is shown only when it differs from the template name.
        std::string file = t ? t->ParseName : std::string(name);
        if (file == name)
            return HError::TError(
                fmt::format("html/template:{}: ends in a non-text context: {}", name, c.String()));
        return HError::TError(fmt::format("html/template:{}: {} ends in a non-text context: {}",
                                          file, GoQuote(name), c.String()));
    }
    e.Commit();
    return {};
}

}  // namespace HTemplate
