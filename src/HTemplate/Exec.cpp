/*
 * Runs a parsed and escaped template tree over a data value and writes the result through a writer
 * in chunks. A TExec walks the tree recursively: list and walk dispatch on node kind, and each
 * action evaluates its pipeline through command, arg, fieldChain, variable and function. print
 * then passes the value through the action's escaping stages into an output buffer. One TExec
 * holds the state every step shares: the output buffer, a stack of variables whose visible part
 * starts at base_, the node that errors are reported at, a nesting depth, and the first error.
 * Values travel as TRef, which borrows from the data and the tree's literals wherever it can.
 */
#include "HTemplate/Exec.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "HTemplate/Print.hpp"

namespace HTemplate {
namespace {

// Pending output goes to the writer once it reaches this many bytes. The buffer reserves twice as
// much because one append can carry it past the mark before the flush.
constexpr size_t kChunk = 4096;
// Deep enough for any sensible recursion, shallow enough for a request thread's stack.
constexpr int kMaxDepth = 1000;

// A value during execution: either borrowed from data that outlives the whole execution (the
// caller's data, literals in the templates) or owned. Borrowing spares copies of texts.
class TRef {
  public:
    // A default TRef owns a default-constructed TValue, the same value this code uses for nil, for
    // an absent field and for a missing key.
    TRef() : p_(&own_) {}
    explicit TRef(TValue v) : own_(std::move(v)), p_(&own_) {}
    // When the source owns its value, the copy must point p_ at its own own_. Copying p_ itself
    // would leave it aimed at the source's storage, which dies with the source. A borrowed source
    // just shares its pointer.
    TRef(const TRef& o) : own_(o.Owned() ? o.own_ : TValue()), p_(o.Owned() ? &own_ : o.p_) {}
    TRef(TRef&& o) noexcept
        : own_(o.Owned() ? std::move(o.own_) : TValue()), p_(o.Owned() ? &own_ : o.p_) {}
    // The self-check matters because moving own_ into itself would leave the value p_ points at in
    // an unspecified state.
    TRef& operator=(TRef&& o) noexcept {
        if (this == &o) return *this;
        if (o.Owned()) {
            own_ = std::move(o.own_);
            p_ = &own_;
        } else {
            own_ = TValue();
            p_ = o.p_;
        }
        return *this;
    }
    // Copy assignment goes through a temporary and the move assignment above, so an owned value
    // ends up in this object's own_ with p_ pointing there.
    TRef& operator=(const TRef& o) { return *this = TRef(o); }

    // The caller must keep v alive for as long as the result and its copies are used. Run borrows
    // the caller's data, and command and arg borrow literal values stored in the tree.
    static TRef Borrow(const TValue& v) {
        TRef r;
        r.p_ = &v;
        return r;
    }
    // Ownership is told by pointer identity alone, so p_ must always be either &own_ or the
    // address of borrowed data.
    bool Owned() const { return p_ == &own_; }
    const TValue& operator*() const { return *p_; }
    const TValue* operator->() const { return p_; }
    // A value held inside this one: borrowed when this one is, else a copy.
    TRef Inner(const TValue& v) const { return Owned() ? TRef(v) : Borrow(v); }

  private:
    TValue own_;
    const TValue* p_;
};

using TArgs = boost::container::small_vector<TRef, 4>;

// Run is called once per instance, by ExecuteTree; fields such as vars_, failed_ and depth_ are
// never reset.
class TExec {
  public:
    explicit TExec(const TWriter& out) : out_(out) { buf_.reserve(2 * kChunk); }

    // Binds both dot and $ to the caller's data, borrowed, then walks the root list. The flush
    // runs even when the walk failed, so output produced before the error still reaches the
    // writer. err_ then holds the first failure, whether it came from the walk or from the write.
    HError::TStatus Run(const TTree& tree, const TValue& data) {
        tree_ = &tree;
        TRef dot = TRef::Borrow(data);
        vars_.push_back({"$", dot});
        bool ok = list(dot, *tree.Root);
        bool flushed = flush();
        if (!ok) return HError::TError(std::move(err_));
        if (!flushed) return HError::TError(std::move(err_));
        return {};
    }

  private:
    // Name views either a string in the tree or the literal "$", and both outlive the execution.
    struct TVar {
        std::string_view Name;
        TRef Val;
    };

    // Output.

    bool flush() {
        // An empty buffer counts as success. Once a write has failed, nothing more is sent and
        // every later call returns false. The buffer is kept, not cleared, after a failed write.
        if (buf_.empty() || writeFailed_) return !writeFailed_;
        if (!out_(buf_)) {
            writeFailed_ = true;
            // A write failure records its message only if no evaluation error came first.
            if (!failed_) {
                failed_ = true;
                err_ = "template: write failed: the output was closed";
            }
            return false;
        }
        buf_.clear();
        return true;
    }

    // Returns true without writing while fewer than kChunk bytes are pending, so small pieces are
    // batched into one writer call.
    bool maybeFlush() { return buf_.size() < kChunk || flush(); }

    // A text value comes back as a view of its own storage, with no copy. Any other value is
    // formatted into tmp, and null gives an empty string. The view stays valid only until tmp is
    // changed.
    static std::string_view text(const TValue& v, std::string& tmp) {
        if (auto s = v.Text()) return *s;
        tmp.clear();
        if (!v.IsNull()) AppendValue(tmp, v);  // absent prints nothing
        return tmp;
    }

    // Each stage reads cur and writes the next form. Stages before the last alternate between
    // scratch_[0] and scratch_[1], and the last appends straight to buf_. With three stages, stage
    // 0 writes scratch_[0], stage 1 reads it and writes scratch_[1], and stage 2 appends to buf_.
    // Formatted starting text is kept in scratch_[2], so no stage writes the buffer it is reading.
    bool print(const TActionNode& n, const TValue& v) {
        const auto& esc = n.Escapers;
        if (esc.empty()) {
            std::string_view s = text(v, scratch_[0]);
            buf_.append(s);
            return maybeFlush();
        }
        std::string* in = nullptr;
        std::string_view cur;
        for (size_t k = 0; k < esc.size(); ++k) {
            bool last = k + 1 == esc.size();
            std::string& target = last ? buf_ : scratch_[k % 2];
            // buf_ is only appended to; a scratch buffer is emptied before it is refilled.
            if (!last) target.clear();
            // A JsVal first stage gets the whole value rather than its text, so values other than
            // text are turned into JavaScript literals too.
            if (k == 0 && esc[0] == EEscaper::JsVal) {
                EscapeJsValue(v, target);
            } else {
                if (k == 0) cur = text(v, scratch_[2]);
                Escape(esc[k], cur, target);
            }
            in = &target;
            cur = *in;
        }
        return maybeFlush();
    }

    // Errors.

    bool fail(std::string msg) {
        if (failed_) return false;
        failed_ = true;
        if (!at_) {
            err_ = fmt::format("template: {}: {}", tree_->BaseName, msg);
            return false;
        }
        std::string context = at_->String();
        if (context.size() > 20) context = context.substr(0, 20) + "...";
        err_ = fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tree_->ParseName,
                           at_->Line, at_->Col, GoQuote(tree_->BaseName), context, msg);
        return false;
    }

    // Walking the tree.

    // Counts nested blocks as well as calls: a call chain whose bodies nest deeply must stop
    // with an error, not exhaust the stack.
    bool list(const TRef& dot, const TListNode& n) {
        // depth_ is decremented on every exit after the increment, success or failure, so it
        // counts only the current nesting.
        if (depth_ >= kMaxDepth)
            return fail(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
        ++depth_;
        bool ok = true;
        for (const auto& m : n.Nodes) {
            if (!walk(dot, *m)) {
                ok = false;
                break;
            }
        }
        --depth_;
        return ok;
    }

    bool walk(const TRef& dot, const TNode& n) {
        switch (n.Kind) {
            case ENode::Text: {
                const auto& t = static_cast<const TTextNode&>(n);
                // Text between actions is copied unchanged; only action values pass through
                // escaping.
                buf_.append(t.Out);
                return maybeFlush();
            }
            case ENode::Action: {
                const auto& a = static_cast<const TActionNode&>(n);
                // at_ is set before evaluation, so errors with no more precise node point at this
                // action.
                at_ = &n;
                TRef v;
                // For EvalArgs only the first command's words after its name are evaluated, then
                // joined as printedArgs gives them; the name itself is not called.
                if (a.Predef == EPredef::EvalArgs) {
                    if (!printedArgs(dot, *a.Pipe->Cmds[0], v)) return false;
                } else {
                    // For DropLast the pipeline's last command is left out of evaluation.
                    size_t ncmds = a.Pipe->Cmds.size() - (a.Predef == EPredef::DropLast ? 1 : 0);
                    if (!pipeline(dot, *a.Pipe, ncmds, v)) return false;
                }
                // An action that declares or assigns variables prints nothing.
                if (!a.Pipe->Decl.empty()) return true;
                return print(a, *v);
            }
            case ENode::If:
            case ENode::With:
                return ifOrWith(dot, n);
            case ENode::Range:
                return range(dot, static_cast<const TRangeNode&>(n));
            case ENode::Template:
                return templateCall(dot, static_cast<const TTemplateNode&>(n));
            case ENode::List:
                return list(dot, static_cast<const TListNode&>(n));
            default:
                at_ = &n;
                return fail(fmt::format("unknown node: {}", n.String()));
        }
    }

    bool ifOrWith(const TRef& dot, const TNode& n) {
        const TPipeNode* pipe;
        const TListNode* body;
        const TListNode* elseList;
        bool isWith = n.Kind == ENode::With;
        if (isWith) {
            const auto& w = static_cast<const TWithNode&>(n);
            pipe = w.Pipe.get(), body = w.List.get(), elseList = w.ElseList.get();
        } else {
            const auto& i = static_cast<const TIfNode&>(n);
            pipe = i.Pipe.get(), body = i.List.get(), elseList = i.ElseList.get();
        }
        // Variables declared in the condition's pipeline stay visible in both branches and are
        // dropped afterwards by cutting the stack back to mark.
        size_t mark = vars_.size();
        at_ = &n;
        TRef v;
        if (!pipeline(dot, *pipe, pipe->Cmds.size(), v)) return false;
        bool ok = true;
        // with runs its body with the pipeline's value as dot; the else branch of both if and with
        // keeps the outer dot.
        if (Truth(*v))
            ok = list(isWith ? v : dot, *body);
        else if (elseList)
            ok = list(dot, *elseList);
        vars_.resize(mark);
        return ok;
    }

    // For an assignment such as $i, $e = .L, both existing variables are updated by name, and a
    // single variable takes the element. For a declaration, pipeline has already pushed the
    // variables with the whole ranged value, so they are overwritten in place. With $i, $e := .L,
    // slot top-2 is $i and top-1 is $e.
    void setIteration(const TPipeNode& pipe, size_t top, TRef index, TRef elem) {
        const auto& decl = pipe.Decl;
        if (decl.empty()) return;
        if (pipe.IsAssign) {
            if (decl.size() > 1) {
                setVar(decl[0]->Ident[0], std::move(index));
                setVar(decl[1]->Ident[0], std::move(elem));
            } else {
                setVar(decl[0]->Ident[0], std::move(elem));
            }
            return;
        }
        // The pipeline pushed its variables; the last one takes the element, the one before
        // it the index.
        vars_[top - 1].Val = std::move(elem);
        if (decl.size() > 1) vars_[top - 2].Val = std::move(index);
    }

    bool range(const TRef& dot, const TRangeNode& r) {
        size_t mark = vars_.size();
        at_ = &r;
        TRef v;
        if (!pipeline(dot, *r.Pipe, r.Pipe->Cmds.size(), v)) return false;
        // top marks the end of the pipeline's own variables. Each iteration cuts vars_ back to it,
        // so variables declared inside the body do not carry over to the next element.
        size_t top = vars_.size();
        size_t count = 0;
        auto iteration = [&](TRef index, TRef elem) {
            ++count;
            // elem is copied, not moved, because the next line also uses it as the body's dot.
            setIteration(*r.Pipe, top, std::move(index), elem);
            bool ok = list(elem, *r.List);
            vars_.resize(top);
            return ok;
        };
        // A list gives its position as the index, and a record gives each key as text in the order
        // it yields them. Elements go through Inner, so borrowed data stays borrowed.
        if (auto l = v->List()) {
            for (size_t i = 0; i < l->size(); ++i)
                if (!iteration(TRef(TValue(static_cast<int64_t>(i))), v.Inner((*l)[i])))
                    return false;
        } else if (auto rec = v->Record()) {
            for (const auto& [key, val] : *rec)
                if (!iteration(TRef(TValue(key)), v.Inner(val))) return false;
        } else if (auto n = v->Int()) {
            // An integer has no element apart from its index, so two variables are rejected before
            // any iteration.
            if (r.Pipe->Decl.size() > 1) {
                at_ = &r;
                return fail(fmt::format("can't use {} to iterate over more than one variable", *n));
            }
            // For an integer n, the loop runs i from 0 to n-1 with index and element equal. Zero
            // or a negative n gives no iterations and reaches the else branch.
            for (int64_t i = 0; i < *n; ++i)
                if (!iteration(TRef(TValue(i)), TRef(TValue(i)))) return false;
        } else if (!v->IsNull()) {
            at_ = &r;
            std::string shown;
            AppendValue(shown, *v);
            return fail(fmt::format("range can't iterate over {}", shown));
        }
        bool ok = true;
        // The else list runs only when no iteration happened, and it uses the outer dot.
        if (count == 0 && r.ElseList) ok = list(dot, *r.ElseList);
        vars_.resize(mark);
        return ok;
    }

    bool templateCall(const TRef& dot, const TTemplateNode& t) {
        at_ = &t;
        if (!t.Target) return fail(fmt::format("template {} not defined", GoQuote(t.Name)));
        // The limit is checked here as well as in list, so it applies before the argument pipeline
        // is evaluated.
        if (depth_ >= kMaxDepth)
            return fail(fmt::format("exceeded maximum template depth ({})", kMaxDepth));
        TRef newDot;
        // Without a pipeline, the called template's dot is the default null value.
        if (t.Pipe && !pipeline(dot, *t.Pipe, t.Pipe->Cmds.size(), newDot)) return false;
        // A called template sees only its own variables.
        size_t savedBase = base_;
        const TTree* savedTree = tree_;
        // Raising base_ to the current stack size hides every caller variable from findVar, and
        // the callee's $ becomes its new dot. tree_ is switched so that errors name the called
        // template. Both are restored after the call, whether it succeeded or not.
        base_ = vars_.size();
        vars_.push_back({"$", newDot});
        tree_ = t.Target;
        bool ok = list(newDot, *t.Target->Root);
        tree_ = savedTree;
        vars_.resize(base_);
        base_ = savedBase;
        return ok;
    }

    // Variables.

    TVar* findVar(std::string_view name) {
        // Searches newest first, so an inner declaration shadows an outer one of the same name,
        // and it stops at base_. The post-decrement test also ends the loop cleanly when base_ is
        // 0.
        for (size_t i = vars_.size(); i-- > base_;)
            if (vars_[i].Name == name) return &vars_[i];
        return nullptr;
    }

    // Assignment only updates an existing variable; an unknown name is an error, not a new
    // declaration.
    bool setVar(std::string_view name, TRef v) {
        TVar* var = findVar(name);
        if (!var) return fail(fmt::format("undefined variable: {}", name));
        var->Val = std::move(v);
        return true;
    }

    // Evaluation.

    bool pipeline(const TRef& dot, const TPipeNode& pipe, size_t ncmds, TRef& out) {
        TRef val;
        bool have = false;
        for (size_t i = 0; i < ncmds; ++i) {
            TRef next;
            if (!command(dot, *pipe.Cmds[i], have ? &val : nullptr, next)) return false;
            val = std::move(next);
            have = true;
        }
        for (const auto& d : pipe.Decl) {
            if (pipe.IsAssign) {
                if (!setVar(d->Ident[0], val)) return false;
            } else {
                // Declarations push onto vars_; if, with and range cut the stack back to a saved
                // mark afterwards.
                vars_.push_back({d->Ident[0], val});
            }
        }
        out = std::move(val);
        return true;
    }

    // {{html .A .B}} once its html has become an escaping stage: the arguments as print gives them.
    bool printedArgs(const TRef& dot, const TCommandNode& cmd, TRef& out) {
        TArgs args;
        // Index 0 is the function's name, so evaluation starts at 1.
        for (size_t i = 1; i < cmd.Args.size(); ++i) {
            args.emplace_back();
            if (!arg(dot, *cmd.Args[i], args.back())) return false;
        }
        // A single text argument is passed on as it is and stays borrowed; any other set of
        // arguments is formatted as print would format it.
        if (args.size() == 1 && args[0]->Text()) {
            out = std::move(args[0]);
            return true;
        }
        boost::container::small_vector<const TValue*, 4> ptrs;
        for (const auto& a : args) ptrs.push_back(&*a);
        std::string s;
        AppendPrint(s, std::span<const TValue* const>(ptrs.data(), ptrs.size()));
        out = TRef(TValue(std::move(s)));
        return true;
    }

    // Rejects arguments written after the word as well as a piped-in final value.
    bool notAFunction(const TCommandNode& cmd, const TRef* final) {
        if (cmd.Args.size() > 1 || final)
            return fail(
                fmt::format("can't give argument to non-function {}", cmd.Args[0]->String()));
        return true;
    }

    // The first word decides the command. Fields, chains, functions and variables receive the
    // command so they can check or use its other words, and anything else must stand alone.
    bool command(const TRef& dot, const TCommandNode& cmd, const TRef* final, TRef& out) {
        const TNode& first = *cmd.Args[0];
        at_ = &first;
        switch (first.Kind) {
            case ENode::Field: {
                const auto& f = static_cast<const TFieldNode&>(first);
                return fieldChain(dot, f.Ident, 0, &cmd, final, out);
            }
            case ENode::Chain:
                return chain(dot, static_cast<const TChainNode&>(first), &cmd, final, out);
            case ENode::Identifier:
                return function(dot, static_cast<const TIdentifierNode&>(first), &cmd, final, out);
            case ENode::Pipe: {
                if (!notAFunction(cmd, final)) return false;
                const auto& p = static_cast<const TPipeNode&>(first);
                return pipeline(dot, p, p.Cmds.size(), out);
            }
            case ENode::Variable:
                return variable(static_cast<const TVariableNode&>(first), &cmd, final, out);
            default:
                break;
        }
        if (!notAFunction(cmd, final)) return false;
        switch (first.Kind) {
            case ENode::Bool:
                // Literal values are borrowed from the tree, which outlives the execution.
                out = TRef::Borrow(static_cast<const TBoolNode&>(first).Value);
                return true;
            case ENode::Number:
                out = TRef::Borrow(static_cast<const TNumberNode&>(first).Value);
                return true;
            case ENode::String:
                out = TRef::Borrow(static_cast<const TStringNode&>(first).Value);
                return true;
            case ENode::Dot:
                out = dot;
                return true;
            // nil is accepted as an argument (see arg) but not as a command of its own.
            case ENode::Nil:
                return fail("nil is not a command");
            default:
                return fail(fmt::format("can't evaluate command {}", GoQuote(first.String())));
        }
    }

    // Fields idents[from...] of the receiver; arguments (cmd's beyond the first, and final)
    // are an error since records hold no methods.
    bool fieldChain(const TRef& receiver, const std::vector<std::string>& idents, size_t from,
                    const TCommandNode* cmd, const TRef* final, TRef& out) {
        TRef cur = receiver;
        for (size_t i = from; i < idents.size(); ++i) {
            const std::string& name = idents[i];
            // A null anywhere along the chain yields null instead of an error, so .A.B with .A
            // null gives null.
            if (cur->IsNull()) {
                out = TRef();
                return true;
            }
            const TRecord* rec = cur->Record();
            if (!rec)
                return fail(
                    fmt::format("can't evaluate field {} in type {}", name, KindName(*cur)));
            const TValue* f = cur->Field(name);
            if (!f) return fail(fmt::format("can't evaluate field {} in type record", name));
            bool last = i + 1 == idents.size();
            // Arguments are rejected only at the last field; the fields before it are plain
            // lookups.
            if (last && ((cmd && cmd->Args.size() > 1) || final))
                return fail(
                    fmt::format("{} has arguments but cannot be invoked as function", name));
            // Inner keeps the result borrowed when the receiver was borrowed.
            cur = cur.Inner(*f);
        }
        out = std::move(cur);
        return true;
    }

    bool chain(const TRef& dot, const TChainNode& c, const TCommandNode* cmd, const TRef* final,
               TRef& out) {
        // An explicit nil base is rejected before evaluation, though a null reached through a
        // field would just yield null.
        if (c.Node->Kind == ENode::Nil)
            return fail(fmt::format("indirection through explicit nil in {}", c.String()));
        TRef base;
        if (!arg(dot, *c.Node, base)) return false;
        // at_ moves back to the chain so field errors point at the chain, not at its base node.
        at_ = &c;
        return fieldChain(base, c.Field, 0, cmd, final, out);
    }

    bool variable(const TVariableNode& v, const TCommandNode* cmd, const TRef* final, TRef& out) {
        TVar* var = findVar(v.Ident[0]);
        if (!var) return fail(fmt::format("undefined variable: {}", v.Ident[0]));
        if (v.Ident.size() == 1) {
            // A bare variable cannot take arguments. cmd is null when the variable appears as an
            // argument, so no check applies then.
            if (cmd && !notAFunction(*cmd, final)) return false;
            out = var->Val;
            return true;
        }
        // Ident[0] is the variable's name, so its fields start at 1.
        TRef base = var->Val;
        return fieldChain(base, v.Ident, 1, cmd, final, out);
    }

    // Evaluates one operand. Operands never get arguments of their own, so a function name here is
    // called with none.
    bool arg(const TRef& dot, const TNode& n, TRef& out) {
        at_ = &n;
        switch (n.Kind) {
            case ENode::Dot:
                out = dot;
                return true;
            case ENode::Nil:
                // Unlike in command position, nil is allowed here and gives null.
                out = TRef();
                return true;
            case ENode::Field:
                return fieldChain(dot, static_cast<const TFieldNode&>(n).Ident, 0, nullptr, nullptr,
                                  out);
            case ENode::Variable:
                return variable(static_cast<const TVariableNode&>(n), nullptr, nullptr, out);
            case ENode::Pipe: {
                const auto& p = static_cast<const TPipeNode&>(n);
                return pipeline(dot, p, p.Cmds.size(), out);
            }
            case ENode::Identifier:
                return function(dot, static_cast<const TIdentifierNode&>(n), nullptr, nullptr, out);
            case ENode::Chain:
                return chain(dot, static_cast<const TChainNode&>(n), nullptr, nullptr, out);
            case ENode::Bool:
                out = TRef::Borrow(static_cast<const TBoolNode&>(n).Value);
                return true;
            case ENode::Number:
                out = TRef::Borrow(static_cast<const TNumberNode&>(n).Value);
                return true;
            case ENode::String:
                out = TRef::Borrow(static_cast<const TStringNode&>(n).Value);
                return true;
            default:
                return fail(fmt::format("can't handle {} as an argument", n.String()));
        }
    }

    // A function call: the command's further words, then the value piped in, are its
    // arguments.
    bool function(const TRef& dot, const TIdentifierNode& id, const TCommandNode* cmd,
                  const TRef* final, TRef& out) {
        // With {{.X | printf "%d"}}, cmd holds printf and "%d" and final is .X, so nargs is 2:
        // argNode(0) is "%d" and the last argument is final.
        size_t nargs = (cmd ? cmd->Args.size() - 1 : 0) + (final ? 1 : 0);
        auto argNode = [&](size_t i) -> const TNode& { return *cmd->Args[i + 1]; };
        if (id.Builtin == EBuiltin::And || id.Builtin == EBuiltin::Or) {
            if (nargs == 0) {
                at_ = &id;
                return fail(
                    fmt::format("wrong number of args for {}: want at least 1 got 0", id.Name));
            }
            // Arguments are evaluated only as far as needed.
            bool isAnd = id.Builtin == EBuiltin::And;
            for (size_t i = 0; i < nargs; ++i) {
                TRef v;
                if (final && i + 1 == nargs)
                    v = *final;
                else if (!arg(dot, argNode(i), v))
                    return false;
                // Stops at the first argument whose truth decides the result, false for and and
                // true for or, and returns that argument itself, or else the last one. So {{and .A
                // .B}} with .A false returns .A without evaluating .B.
                if (i + 1 == nargs || Truth(*v) != isAnd) {
                    out = std::move(v);
                    return true;
                }
            }
            return true;
        }
        TArgs args;
        for (size_t i = 0; i < nargs; ++i) {
            args.emplace_back();
            if (final && i + 1 == nargs)
                args.back() = *final;
            else if (!arg(dot, argNode(i), args.back()))
                return false;
        }
        // at_ is set after the arguments, because evaluating them moved it.
        at_ = &id;
        if (id.Builtin != EBuiltin::None) {
            boost::container::small_vector<const TValue*, 4> ptrs;
            for (const auto& a : args) ptrs.push_back(&*a);
            TValue owned;
            std::string err;
            const TValue* r =
                CallBuiltin(id.Builtin, id.Name,
                            std::span<const TValue* const>(ptrs.data(), ptrs.size()), owned, err);
            if (!r) {
                // Argument-count errors are reported at the function name without the "error
                // calling" prefix. Other errors point at the whole command when there is one.
                if (err.starts_with("wrong number of args")) return fail(std::move(err));
                at_ = cmd ? static_cast<const TNode*>(cmd) : &id;
                return fail(fmt::format("error calling {}: {}", id.Name, err));
            }
            // A result in owned is new. Any other pointer lies inside the first argument, as with
            // index, so Inner copies it when args[0] owns its value, which dies with args, and
            // borrows it otherwise.
            if (r == &owned)
                out = TRef(std::move(owned));
            else
                out = args[0].Inner(*r);
            return true;
        }
        // A function that is not a builtin gets copies of the argument values, and its result is
        // owned.
        std::vector<TValue> values;
        values.reserve(args.size());
        for (const auto& a : args) values.push_back(*a);
        HError::TResult<TValue> r = (*id.Fn)(values);
        if (!r) {
            at_ = cmd ? static_cast<const TNode*>(cmd) : &id;
            return fail(fmt::format("error calling {}: {}", id.Name, r.error().Error()));
        }
        out = TRef(std::move(r).value());
        return true;
    }

    const TWriter& out_;
    std::string buf_;
    std::string scratch_[3];
    std::vector<TVar> vars_;
    // base_ is the index of the first variable the current template may see.
    size_t base_ = 0;
    const TTree* tree_ = nullptr;
    // at_ is the node errors are reported at; evaluation moves it to the most precise node it
    // reaches.
    const TNode* at_ = nullptr;
    int depth_ = 0;
    // failed_ keeps err_ at the first error, and writeFailed_ stops all writes after one fails.
    bool failed_ = false;
    bool writeFailed_ = false;
    std::string err_;
};

}  // namespace

// Each call uses a fresh TExec, so executions share no state.
HError::TStatus ExecuteTree(const TTree& tree, const TValue& data, const TWriter& out) {
    TExec e(out);
    return e.Run(tree, data);
}

}  // namespace HTemplate
