// The action language: every action, trimming, functions, and parse and execution errors.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "HTemplate/Template.hpp"
#include "HTemplate/TestUtil.hpp"

namespace {

using HTemplate::TList;
using HTemplate::TRecord;
using HTemplate::TValue;
using HTemplateTest::Render;

// Shared data for Actions and ExecErrors. It holds a nested record, an empty string, a zero, a
// true and a false flag, an empty list and a null, so the truth, range-else and missing-value
// cases each have a value to use. Ranging over A visits B before N.
TValue sample() {
    TRecord inner{{"B", "deep"}, {"N", 0}};
    TRecord r{{"A", TValue(std::move(inner))},
              {"S", "str"},
              {"Empty", ""},
              {"N", 3},
              {"T", true},
              {"F", false},
              {"L", TList{"a", "b", "c"}},
              {"None", TList{}},
              {"Nil", TValue()}};
    return TValue(std::move(r));
}

// Name becomes the generated test's suffix through the naming lambda, so each must be unique and a
// valid gtest identifier.
struct TCase {
    std::string Name;
    std::string Template;
    std::string Want;
};

class Actions : public ::testing::TestWithParam<TCase> {};

TEST_P(Actions, Render) {
    // Render parses and runs each case under the default name "page", with basePath registered.
    auto r = Render(GetParam().Template, sample());
    ASSERT_TRUE(r.Ok) << r.Err;
    EXPECT_EQ(r.Out, GetParam().Want);
}

// Some points in these cases: a field of null prints nothing instead of failing. ":=" inside a
// block shadows the outer variable, while "=" updates it. "{{-3}}" with no space after the dash is
// the number -3, not a trim marker. Only '<' is escaped in text, so "<str>" becomes "&lt;str>".
// "index .S 0" gives the byte 115. In AndOrStopEarly, "index .L 9" would be out of range, but
// and/or never evaluate it.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Actions,
    ::testing::ValuesIn(std::vector<TCase>{
        {"Fields", "{{.S}} {{.A.B}} {{.Nil}}|{{.Nil.X}}|", "str deep ||"},
        {"Dollar", "{{with .A}}{{.B}} {{$.S}}{{end}}", "deep str"},
        {"Variables", "{{$x := .S}}{{$y := .A}}{{$x}} {{$y.B}}{{$x = \"new\"}} {{$x}}",
         "str deep new"},
        {"VariableScopeEndsWithBlock", "{{$x := 1}}{{if .T}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        {"AssignInsideBlockReachesOuter", "{{$x := 1}}{{if .T}}{{$x = 2}}{{end}}{{$x}}", "2"},
        {"IfElseIf", "{{if .F}}a{{else if .Empty}}b{{else if .N}}c{{else}}d{{end}}", "c"},
        {"IfElse", "{{if .None}}yes{{else}}no{{end}}{{if .L}}yes{{end}}", "noyes"},
        {"Truth", "{{if 0}}x{{end}}{{if \"\"}}x{{end}}{{if .Nil}}x{{end}}{{if .A}}y{{end}}", "y"},
        {"With", "{{with .S}}{{.}}{{end}}{{with .Empty}}x{{else}}none{{end}}", "strnone"},
        {"WithElseWith", "{{with .Empty}}a{{else with .S}}{{.}}{{else}}c{{end}}", "str"},
        {"RangeElement", "{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
        {"RangeIndexElement", "{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
        {"RangeOneVariable", "{{range $e := .L}}{{$e}}{{end}}", "abc"},
        {"RangeElse", "{{range .None}}x{{else}}empty{{end}}{{range .Nil}}x{{else}}nil{{end}}",
         "emptynil"},
        {"RangeInteger", "{{range 3}}{{.}}{{end}}", "012"},
        {"RangeRecord", "{{range $k, $v := .A}}{{$k}}:{{$v}};{{end}}", "B:deep;N:0;"},
        {"RangeDollarIsData", "{{range .L}}{{$.N}}{{end}}", "333"},
        {"DefineAndTemplate",
         "{{define \"x\"}}<{{.}}>{{end}}{{template \"x\" .S}}{{template \"x\"}}", "&lt;str>&lt;>"},
        {"NestedDefines",
         "{{define \"outer\"}}({{template \"inner\" .}}){{end}}{{define \"inner\"}}{{.B}}{{end}}"
         "{{template \"outer\" .A}}",
         "(deep)"},
        {"CalledTemplateSeesNoCallerVariables",
         "{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" .S}}", "str"},
        {"Block", "{{block \"b\" .S}}[{{.}}]{{end}}", "[str]"},
        {"Comments", "a{{/* a comment */}}b{{- /* trimmed */ -}} c", "abc"},
        {"Trim", "a  \n {{- .S -}} \n  b {{- 1}} {{2 -}} c", "astrb1 2c"},
        {"MinusNumberIsNotTrim", "a {{-3}} b", "a -3 b"},
        {"Literals", "{{\"q\\\"s\"}} {{`raw\\n`}} {{1}} {{-2}} {{0x1F}} {{0o17}} {{'a'}} {{true}}",
         "q&#34;s raw\\n 1 -2 31 15 97 true"},
        {"Pipeline", "{{.S | printf \"%s!\"}} {{\"x\" | printf \"%s%s\" \"y\"}}", "str! yx"},
        {"Parens", "{{printf \"%d\" (len (index .L 1))}} {{(index .A \"B\")}}", "1 deep"},
        {"ChainOnParens", "{{(index .L 0)}}{{(.A).B}}", "adeep"},
        {"NotAndOr",
         "{{not .T}} {{and .T .S}} {{and .T .Empty .S}}| {{or .Empty .N}} {{or .F .Empty}}|",
         "false str | 3 |"},
        {"AndOrStopEarly", "{{and .F (index .L 9)}} {{or .T (index .L 9)}}", "false true"},
        {"Comparisons",
         "{{eq .N 3}} {{eq .S \"a\" \"str\"}} {{ne .S \"str\"}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" "
         "\"a\"}} {{ge 1 2}} {{eq .Nil .Nil}} {{eq .S .Nil}}",
         "true true false true true true false true false"},
        {"LenIndex",
         "{{len .L}} {{len .S}} {{len .A}} {{index .L 2}} {{index .A \"B\"}} {{index .S 0}}",
         "3 3 2 c deep 115"},
        {"Print", "{{print .S 1 2 \"x\" true}}|{{println .S 1}}|", "str1 2xtrue|str 1\n|"},
        {"Printf", "{{printf \"%s|%d|%v|%q|%5s|%-3d|%03d|%x|%t\" .S .N .L .S \"ab\" 7 7 255 .T}}",
         "str|3|[a b c]|&#34;str&#34;|   ab|7  |007|ff|true"},
        {"PrintfRecordAndErrors", "{{printf \"%v %+v %d %s\" .A .A .S}}",
         "{deep 0} {B:deep N:0} %!d(string=str) %!s(MISSING)"},
        {"PrintfQuoteEscapes", "{{printf \"%q\" \"a\\n\\\"b\"}}", "&#34;a\\n\\&#34;b&#34;"},
        {"EscapeFunctions", "{{js \"a'b\"}} {{urlquery \"a b&c\"}}", "a\\&#39;b a&#43;b%26c"},
    }),
    [](const auto& info) { return info.param.Name; });

// Builds n copies of s; used for the 100000-deep inputs below.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct TErrCase {
    std::string Name;
    std::string Template;
    std::string Want;  // the whole error text
};

class ParseErrors : public ::testing::TestWithParam<TErrCase> {};

// Data is null because every case here must fail while parsing, before data is used. Only a line
// number is reported, counted from the start of the text.
TEST_P(ParseErrors, NameFileAndLine) {
    auto r = Render(GetParam().Template, TValue(), "HomePage.html");
    ASSERT_FALSE(r.Ok);
    EXPECT_EQ(r.Err, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseErrors,
    ::testing::ValuesIn(std::vector<TErrCase>{
        {"UnknownFunction", "<p>\n\n{{foo .}}</p>",
         "template: HomePage.html:3: function \"foo\" not defined"},
        {"UnclosedAction", "a\n{{.X", "template: HomePage.html:2: unclosed action"},
        {"UnexpectedEnd", "{{end}}", "template: HomePage.html:1: unexpected {{end}}"},
        {"MissingEnd", "{{if .}}\nx", "template: HomePage.html:2: unexpected EOF"},
        {"UndefinedVariable", "{{$x}}", "template: HomePage.html:1: undefined variable \"$x\""},
        {"VariableOutOfScope", "{{if .}}{{$x := 1}}{{end}}{{$x}}",
         "template: HomePage.html:1: undefined variable \"$x\""},
        {"MissingValue", "{{if}}{{end}}", "template: HomePage.html:1: missing value for if"},
        {"EmptyAction", "{{}}", "template: HomePage.html:1: missing value for command"},
        {"UnclosedComment", "{{/* x", "template: HomePage.html:1: unclosed comment"},
        {"UnterminatedString", "{{\"abc}}",
         "template: HomePage.html:1: unterminated quoted string"},
        {"BadOperand", "{{.X )}}", "template: HomePage.html:1: unexpected right paren"},
        {"NonExecutableStage", "{{.X | 3}}",
         "template: HomePage.html:1: non executable command in pipeline stage 2"},
        {"NotInteger", "{{1.5}}", "template: HomePage.html:1: number 1.5 is not an integer"},
        {"DefineNotString", "{{define x}}{{end}}",
         "template: HomePage.html:1: unexpected \"x\" in define clause"},
        {"DoubleDefine", "{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}",
         "template: HomePage.html:1: template: multiple definition of template \"a\""},
        {"ElseAfterElse", "{{if .}}{{else}}{{else}}{{end}}",
         "template: HomePage.html:1: expected end; found {{else}}"},
        {"FieldOnLiteral", "{{\"s\".X}}",
         "template: HomePage.html:1: unexpected . after term \"\\\"s\\\"\""},
        {"BadCharacter", "{{.X#}}", "template: HomePage.html:1: bad character U+0023 '#'"},
        // Nesting is read by recursion: far too deep must be an error, not a stack overflow.
        {"DeepParentheses", "{{" + repeat("(", 100000) + "1" + repeat(")", 100000) + "}}",
         "template: HomePage.html:1: max expression depth exceeded"},
        {"DeepBlocks", repeat("{{if 1}}", 100000) + repeat("{{end}}", 100000),
         "template: HomePage.html:1: max expression depth exceeded"},
    }),
    [](const auto& info) { return info.param.Name; });

class ExecErrors : public ::testing::TestWithParam<TErrCase> {};

TEST_P(ExecErrors, NameFileLineAndNode) {
    // Uses sample() so field and index lookups have real values. basePath comes from Render, and
    // its own message is wrapped as "error calling basePath: ...".
    auto r = Render(GetParam().Template, sample(), "BodyFiles.html");
    ASSERT_FALSE(r.Ok);
    EXPECT_EQ(r.Err, GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ExecErrors,
    ::testing::ValuesIn(std::vector<TErrCase>{
        {"IndexOutOfRange", "a\n  {{index .L 5}}",
         "template: BodyFiles.html:2:4: executing \"BodyFiles.html\" at <index .L 5>: error "
         "calling index: index out of range: 5"},
        {"MissingField", "{{.Missing}}",
         "template: BodyFiles.html:1:2: executing \"BodyFiles.html\" at <.Missing>: can't "
         "evaluate field Missing in type record"},
        {"FieldOfText", "{{.S.X}}",
         "template: BodyFiles.html:1:2: executing \"BodyFiles.html\" at <.S.X>: can't evaluate "
         "field X in type string"},
        {"InsideDefine", "{{define \"d\"}}\n{{lt .S 1}}{{end}}{{template \"d\" .}}",
         "template: BodyFiles.html:2:2: executing \"d\" at <lt .S 1>: error calling lt: "
         "incompatible types for comparison"},
        {"WrongArgCount", "{{not 1 2}}",
         "template: BodyFiles.html:1:2: executing \"BodyFiles.html\" at <not>: wrong number of "
         "args for not: want 1 got 2"},
        {"RegisteredFunctionError", "{{basePath 1}}",
         "template: BodyFiles.html:1:2: executing \"BodyFiles.html\" at <basePath 1>: error "
         "calling basePath: basePath takes one string"},
        {"RangeOverText", "{{range .S}}{{end}}",
         "template: BodyFiles.html:1:8: executing \"BodyFiles.html\" at <{{range .S}}{{end}}>: "
         "range can't iterate over str"},
        {"ArgumentToField", "{{.S 1}}",
         "template: BodyFiles.html:1:2: executing \"BodyFiles.html\" at <.S>: S has arguments but "
         "cannot be invoked as function"},
        {"Recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
         "template: BodyFiles.html:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded "
         "maximum template depth (1000)"},
        {"RecursionThroughBlocks",
         "{{define \"r\"}}" + repeat("{{with .}}", 50) + "{{template \"r\" .}}" +
             repeat("{{end}}", 50) + "{{end}}{{template \"r\" .}}",
         "template: BodyFiles.html:1:311: executing \"r\" at <.>: exceeded maximum template "
         "depth (1000)"},
    }),
    [](const auto& info) { return info.param.Name; });

}  // namespace
