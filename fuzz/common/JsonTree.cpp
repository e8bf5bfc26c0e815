/*
 * Builds a tree of every JSON value, duplicate keys included, by handing nlohmann's SAX parser a
 * handler that adds each value to the innermost open array or object. Start events push a pointer
 * to the new container, end events pop it, and a key waits in key_ until the value after it
 * arrives. ParseJsonKeepingDuplicates refuses some inputs before parsing and drops the root when
 * the parse fails, so Root is set only for accepted text.
 */
#include "common/JsonTree.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace QuorvaneFuzz {
namespace {

class TTreeSax {
  public:
    using json = nlohmann::json;

    explicit TTreeSax(TJsonParse& out) : out_(out) {}

    bool null() { return leaf(TJsonNode::EKind::Null); }
    // Booleans and numbers keep only their kind; strings alone keep their text.
    bool boolean(bool) { return leaf(TJsonNode::EKind::Bool); }
    bool number_integer(json::number_integer_t) { return leaf(TJsonNode::EKind::Number); }
    bool number_unsigned(json::number_unsigned_t) { return leaf(TJsonNode::EKind::Number); }
    bool number_float(json::number_float_t, const std::string&) {
        return leaf(TJsonNode::EKind::Number);
    }
    bool string(std::string& s) {
        TJsonNode& n = add(TJsonNode::EKind::String);
        n.String = std::move(s);
        return true;
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(TJsonNode::EKind::Object); }
    bool start_array(std::size_t) { return open(TJsonNode::EKind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // The first value becomes the root; each later one is appended to the container on top of the
    // stack, paired with the pending key when that container is an object.
    TJsonNode& add(TJsonNode::EKind kind) {
        if (stack_.empty()) {
            out_.Root.emplace();
            out_.Root->Kind = kind;
            return *out_.Root;
        }
        TJsonNode& parent = *stack_.back();
        if (parent.Kind == TJsonNode::EKind::Object) {
            parent.Members.push_back({std::move(key_), TJsonNode{}});
            parent.Members.back().Value.Kind = kind;
            return parent.Members.back().Value;
        }
        parent.Items.emplace_back();
        parent.Items.back().Kind = kind;
        return parent.Items.back();
    }
    bool leaf(TJsonNode::EKind kind) {
        add(kind);
        return true;
    }
    bool open(TJsonNode::EKind kind) {
        // A container's own vector never grows while one of its children is open, so the
        // pointers on the stack stay valid.
        stack_.push_back(&add(kind));
        // Counts open containers, so "[[1]]" gives 2 and a lone scalar leaves 0.
        out_.MaxDepth = std::max(out_.MaxDepth, stack_.size());
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    TJsonParse& out_;
    std::vector<TJsonNode*> stack_;
    std::string key_;
};

}  // namespace

TJsonParse ParseJsonKeepingDuplicates(std::string_view text, bool firstValueOnly) {
    TJsonParse out;
    // nlohmann skips a byte-order mark and takes a NUL byte for the end of the text; JSON has
    // no mark, and a NUL byte is never valid JSON (raw, it is not even allowed in a string).
    if (text.starts_with("\xEF\xBB\xBF")) return out;
    if (!firstValueOnly && text.find('\0') != std::string_view::npos) return out;
    TTreeSax sax(out);
    // The last argument is strict mode: true demands nothing but white space after the value,
    // while false lets firstValueOnly stop after the first one.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json, !firstValueOnly)) {
        // A failed parse may have built part of a tree, which is dropped here; MaxDepth keeps the
        // depth that was reached.
        out.Root.reset();
    }
    return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    // Only A to Z are folded and other bytes must match exactly; sizes are compared first, so
    // "Key" equals "kEY" but not "Keys".
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace QuorvaneFuzz
