// The template parser on arbitrary text, and each template that parses run on a fixed record
// whose texts need escaping in every context: none of them may reach the output as it is.
#include <span>
#include <string>
#include <string_view>

#include "HTemplate/Template.hpp"
#include "common/Registry.hpp"

namespace {

using QuorvaneFuzz::Require;

constexpr std::string_view kName = "page";
// Output is cut off past this, which also ends the execution.
constexpr size_t kMaxOutput = 1 << 20;

// Bytes that never reach the parser (the input's own are replaced), framing characters that
// every context escapes. Seeing one framed in the output means a value went out unescaped.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';
const std::string kRaw[] = {"\x01<\x02", "\x01\"\x02", "\x01'\x02", "\x01>\x02"};

const HTemplate::TValue& record() {
    static const HTemplate::TValue data = HTemplate::TRecord{
        {"Raw", kRaw[0]},
        {"Quote", kRaw[1]},
        {"Apos", kRaw[2]},
        {"Gt", kRaw[3]},
        {"Title", "<script>alert('x')</script> & \"quotes\""},
        {"URL", "javascript:alert(1)"},
        {"Style", "expression(alert(1)); </style>"},
        {"Count", 3},
        {"Flag", true},
        {"Empty", HTemplate::TValue()},
        {"Items", HTemplate::TList{kRaw[0], int64_t{-7}, false,
                                   HTemplate::TRecord{{"Name", "inner</textarea>"}}}},
        {"Nested", HTemplate::TRecord{{"Inner", HTemplate::TRecord{{"Leaf", "\xff\xfe"}}}}},
    };
    return data;
}

size_t count(std::string_view text, std::string_view word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// Templates are trusted files: a loop or a call may legitimately run for ever (range over a
// large number, templates that call each other twice over). Run only those whose work is
// bounded by the input's size: at most two loops or calls, and no number literals.
bool boundedWork(std::string_view text) {
    if (count(text, "range") + count(text, "template") + count(text, "block") > 2) return false;
    return text.find_first_of("0123456789'") == std::string_view::npos;
}

// Whether the template could rebuild a framed value from pieces: the framing bytes from string
// escapes, a value cut by slice or a printf precision, a byte by index.
bool canForgeFrames(std::string_view text) {
    return text.find('\\') != std::string_view::npos ||
           text.find("slice") != std::string_view::npos ||
           text.find("printf") != std::string_view::npos ||
           text.find("index") != std::string_view::npos;
}

int oneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        if (c == kOpen || c == kClose) c = ' ';
    }
    HTemplate::TTemplateSet set;
    set.Func("basePath",
             [](std::span<const HTemplate::TValue> args) -> HError::TResult<HTemplate::TValue> {
                 if (args.size() != 1 || !args[0].Text()) {
                     return HError::TError("basePath: wants one string argument");
                 }
                 return HTemplate::TValue("/base" + *args[0].Text());
             });
    const HError::TStatus parsed = set.ParseText(kName, text);
    if (!parsed) {
        Require(!parsed.error().Error().empty(), "a parse failure says why");
        return 0;
    }
    if (!boundedWork(text)) return 0;

    std::string out;
    const HError::TStatus run = set.Execute(kName, record(), [&out](std::string_view chunk) {
        if (out.size() + chunk.size() > kMaxOutput) return false;
        out.append(chunk);
        return true;
    });
    if (!run) Require(!run.error().Error().empty(), "an execution failure says why");
    if (!canForgeFrames(text)) {
        for (const std::string& raw : kRaw) {
            Require(out.find(raw) == std::string::npos, "no value reaches the output unescaped");
        }
    }
    // A set that has run takes no more parsing.
    Require(!set.ParseText("later", "x"), "no parsing after execution");
    return 0;
}

[[maybe_unused]] const bool kRegistered = QuorvaneFuzz::Register("template", &oneInput);

}  // namespace
