// Contextual escaping: every context with hostile values, and the contexts that are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTemplate/Template.hpp"
#include "HTemplate/TestUtil.hpp"

namespace {

using HTemplate::TRecord;
using HTemplate::TValue;
using HTemplateTest::Render;

// Each payload tries to leave the context it is placed in: an attribute, a URL scheme, a script
// string, a script element and a style rule.
const std::string kBreakOut = "\"><img src=x onerror=alert(1)>";
const std::string kJsURL = "javascript:alert(1)";
const std::string kQuoteOut = "';alert(2)//";
const std::string kScriptOut = "</script><script>alert(3)</script>";
const std::string kStyleOut = "red;}</style>";

// Data is a TValue, so rows can pass strings, numbers, booleans, records, lists or nothing.
struct TCase {
    std::string Name;
    std::string Template;
    TValue Data;
    std::string Want;
};

class EscapeTable : public ::testing::TestWithParam<TCase> {};

// Render must succeed for every row, and the output must match exactly, including the spaces the
// escaper puts around script values.
TEST_P(EscapeTable, RendersSafely) {
    const TCase& c = GetParam();
    auto r = Render(c.Template, c.Data);
    ASSERT_TRUE(r.Ok) << r.Err;
    EXPECT_EQ(r.Out, c.Want);
}

std::vector<TCase> escapeCases() {
    // Shared by the script and onclick rows: one record serialized as JSON, then entity-encoded
    // inside an attribute.
    TValue nav(TRecord{{"Path", "/Home/a b/"}, {"DirID", "x"}});
    // ZgotmplZ replaces values refused in a context, and #ZgotmplZ replaces refused URLs so the
    // attribute still holds a URL. In URL attributes http and mailto pass, while javascript,
    // vbscript and data are refused even with mixed case or a leading space. Later values in a URL
    // are percent-encoded. An attribute name such as onclick is refused, while Title is
    // lower-cased. The predefined escapers take the place of the stage they equal rather than
    // being applied twice.
    return {
        // Element text.
        {"TextBreakOut", "<p>{{.}}</p>", kBreakOut,
         "<p>&#34;&gt;&lt;img src=x onerror=alert(1)&gt;</p>"},
        {"TextScript", "<p>{{.}}</p>", kScriptOut,
         "<p>&lt;/script&gt;&lt;script&gt;alert(3)&lt;/script&gt;</p>"},
        {"TextQuotesAndPlus", "{{.}}", "a'b\"c&d+e", "a&#39;b&#34;c&amp;d&#43;e"},
        {"TextAbsent", "<p>{{.}}</p>", TValue(), "<p></p>"},
        {"TextNumberAndBool", "{{.A}} {{.B}}", TValue(TRecord{{"A", 42}, {"B", true}}), "42 true"},
        {"StrayLessThanInText", "<p>1 < 2 {{.}}</p>", "x", "<p>1 &lt; 2 x</p>"},
        {"Doctype", "<!DOCTYPE html><p>{{.}}</p>", "x", "<!DOCTYPE html><p>x</p>"},
        // Quoted and unquoted attribute values.
        {"DoubleQuotedAttr", "<p title=\"{{.}}\">", kBreakOut,
         "<p title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
        {"SingleQuotedAttr", "<p title='{{.}}'>", "' onmouseover='alert(1)",
         "<p title='&#39; onmouseover=&#39;alert(1)'>"},
        {"UnquotedAttr", "<p title={{.}}>", "a b onclick=alert(1)",
         "<p title=a&#32;b&#32;onclick&#61;alert(1)>"},
        {"UnquotedAttrEmpty", "<p title={{.}} class=x>", "", "<p title=ZgotmplZ class=x>"},
        {"AttrName", "<input {{.}}=\"x\">", "onclick", "<input ZgotmplZ=\"x\">"},
        {"AttrNamePlain", "<input {{.}}=\"x\">", "Title", "<input title=\"x\">"},
        // URLs.
        {"HrefJavascript", "<a href=\"{{.}}\">", kJsURL, "<a href=\"#ZgotmplZ\">"},
        {"HrefJavascriptMixedCase", "<a href='{{.}}'>", " JavaScript:alert(1)",
         "<a href='#ZgotmplZ'>"},
        {"SrcData", "<img src=\"{{.}}\">", "data:text/html,<script>", "<img src=\"#ZgotmplZ\">"},
        {"FormactionVbscript", "<button formaction=\"{{.}}\">", "vbscript:x",
         "<button formaction=\"#ZgotmplZ\">"},
        {"ActionUnquoted", "<form action={{.}}>", kJsURL, "<form action=#ZgotmplZ>"},
        {"HrefHttp", "<a href=\"{{.}}\">", "http://example.com/a b?x=1&y=2",
         "<a href=\"http://example.com/a%20b?x=1&amp;y=2\">"},
        {"HrefMailto", "<a href=\"{{.}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
        {"HrefRelative", "<a href=\"{{.}}\">", "/Home/a b/\"x'<",
         "<a href=\"/Home/a%20b/%22x%27%3c\">"},
        {"HrefKeepsEscapes", "<a href=\"/d/{{.}}\">", "a%20b c", "<a href=\"/d/a%20b%20c\">"},
        {"HrefQuery", "<a href=\"/search?q={{.}}\">", "a&b=c d/e",
         "<a href=\"/search?q=a%26b%3dc%20d%2fe\">"},
        {"HrefFragment", "<a href=\"/p#{{.}}\">", "x y", "<a href=\"/p#x%20y\">"},
        {"HrefAfterValue", "<a href=\"{{.A}}?q={{.B}}\">",
         TValue(TRecord{{"A", "/p"}, {"B", "javascript:x"}}), "<a href=\"/p?q=javascript%3ax\">"},
        {"DataUrlAttr", "<div data-url=\"{{.}}\">", kJsURL, "<div data-url=\"#ZgotmplZ\">"},
        {"Srcset", "<img srcset=\"{{.}}\">", "/i\"m.png 1x, javascript:alert(1) 2x",
         "<img srcset=\"/i%22m.png 1x,#ZgotmplZ\">"},
        {"BasePathEscaped", "<link rel=\"stylesheet\" href=\"{{basePath \"/static/app.css\"}}\">",
         TValue(), "<link rel=\"stylesheet\" href=\"/rec/static/app.css\">"},
        {"BasePathInText", "{{basePath .}}", "/<b>", "/rec/&lt;b&gt;"},
        // Script: element and event handlers.
        {"ScriptString", "<script>var x = {{.}};</script>", kQuoteOut,
         "<script>var x = \"\\u0027;alert(2)//\";</script>"},
        {"ScriptEndTag", "<script>var x = {{.}};</script>", kScriptOut,
         "<script>var x = "
         "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(3)\\u003c/script\\u003e\";</script>"},
        {"ScriptLineSeparators", "<script>var x = {{.}};</script>", "a\u2028b\u2029c\nd",
         "<script>var x = \"a\\u2028b\\u2029c\\nd\";</script>"},
        {"ScriptNumber", "<script>var n = {{.}};</script>", 42, "<script>var n =  42 ;</script>"},
        {"ScriptAbsent", "<script>var n = {{.}};</script>", TValue(),
         "<script>var n =  null ;</script>"},
        {"ScriptRecord", "<script>var o = {{.}};</script>", nav,
         "<script>var o = {\"Path\":\"/Home/a b/\",\"DirID\":\"x\"};</script>"},
        {"ScriptList", "<script>var l = {{.}};</script>", TValue(HTemplate::TList{"a", 1, false}),
         "<script>var l = [\"a\",1,false];</script>"},
        {"ScriptInSingleQuotes", "<script>var x = '{{.}}';</script>", kQuoteOut,
         "<script>var x = '\\u0027;alert(2)\\/\\/';</script>"},
        {"ScriptInDoubleQuotes", "<script>var x = \"{{.}}\";</script>", "\"</script>\\",
         "<script>var x = \"\\u0022\\u003c\\/script\\u003e\\\\\";</script>"},
        {"ScriptTemplateLiteral", "<script>var s = `{{.}}`;</script>", "${alert(1)}`",
         "<script>var s = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
        {"ScriptRegexp", "<script>var r = /{{.}}/;</script>", "a.b/c",
         "<script>var r = /a\\.b\\/c/;</script>"},
        {"ScriptRegexpEmpty", "<script>var r = /{{.}}/;</script>", "",
         "<script>var r = /(?:)/;</script>"},
        {"ScriptCommentDropped", "<script>// note {{.}}\nvar a = 1; /* x */ f()</script>", "x",
         "<script>\nvar a = 1;   f()</script>"},
        {"OnclickValue", "<button onclick=\"f({{.}})\">", kBreakOut,
         "<button onclick=\"f(&#34;\\&#34;\\u003e\\u003cimg src=x "
         "onerror=alert(1)\\u003e&#34;)\">"},
        {"OnclickInJsString", "<button onclick=\"f('{{.}}')\">", kQuoteOut,
         "<button onclick=\"f('\\u0027;alert(2)\\/\\/')\">"},
        {"OnclickEntityQuoteOpensString", "<button onclick=\"f(&quot;{{.}}&quot;)\">", "a\"b",
         "<button onclick=\"f(&quot;a\\u0022b&quot;)\">"},
        {"OnclickRecordSingleQuoted", "<a onclick='nav({{.}})'>", nav,
         "<a onclick='nav({&#34;Path&#34;:&#34;/Home/a b/&#34;,&#34;DirID&#34;:&#34;x&#34;})'>"},
        {"ScriptTypeNotJs", "<script type=\"text/template\"><p>{{.}}</p></script>", "<b>",
         "<script type=\"text/template\"><p>&lt;b&gt;</p></script>"},
        // Style.
        {"StyleAttr", "<p style=\"color: {{.}}\">", kStyleOut, "<p style=\"color: ZgotmplZ\">"},
        {"StyleAttrSafe", "<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
        {"StyleElement", "<style>p { color: {{.}} }</style>", kStyleOut,
         "<style>p { color: ZgotmplZ }</style>"},
        {"StyleExpression", "<p style=\"width: {{.}}\">", "expression(alert(1))",
         "<p style=\"width: ZgotmplZ\">"},
        {"StyleEscapedExpression", "<p style=\"width: {{.}}\">", "e\\78pression",
         "<p style=\"width: ZgotmplZ\">"},
        {"StyleString", "<style>p { font-family: \"{{.}}\" }</style>", "a\"b;}",
         "<style>p { font-family: \"a\\22 b\\3b\\7d \" }</style>"},
        {"StyleUrl", "<p style=\"background: url('{{.}}')\">", kJsURL,
         "<p style=\"background: url('#ZgotmplZ')\">"},
        {"StyleUrlPath", "<p style=\"background: url({{.}})\">", "/i m)g.png",
         "<p style=\"background: url(/i%20m%29g.png)\">"},
        // RCDATA and comments.
        {"Title", "<title>{{.}}</title>", "</title><script>alert(1)</script>",
         "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        {"Textarea", "<textarea>{{.}}</textarea>", "</textarea><b>",
         "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        {"HtmlCommentDropped", "a<!-- secret {{.}} -->b", "x", "ab"},
        {"HtmlCommentAcrossActions", "<p><!-- {{.}} {{if .}}y{{end}} --></p>", "x", "<p></p>"},
        // The predefined escapers stand in for the stage they equal instead of doubling it.
        {"PredefHtml", "<p>{{. | html}}</p>", "<b>", "<p>&lt;b&gt;</p>"},
        {"PredefHtmlArgs", "<p>{{html .A .B}}</p>", TValue(TRecord{{"A", "<a"}, {"B", 1}}),
         "<p>&lt;a1</p>"},
        {"PredefUrlquery", "<a href=\"/q?x={{. | urlquery}}\">", "a b&c",
         "<a href=\"/q?x=a&#43;b%26c\">"},
        {"PredefJsStillQuoted", "<script>var s = {{. | js}};</script>", "a'b",
         "<script>var s = \"a\\\\\\u0027b\";</script>"},
    };
}

// Each Name becomes the gtest name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Contexts, EscapeTable, ::testing::ValuesIn(escapeCases()),
                         [](const auto& info) { return info.param.Name; });

// The navigation body the explorer hands out must reach the page's script unchanged, whichever
// quotes surround the attribute.
TEST(EscapeNavigationBody, DecodesBackInBothQuotes) {
    const std::string body = R"({"Path":"/Home/a b/\u003cx\u003e&'","DirID":"x"})";
    // Replaces only the character references the escaper is expected to emit, trying each at every
    // position. The result equals the body only if nothing else was encoded. Example: "&amp;#39;"
    // decodes to "&#39;", not "'", because the scan moves past each replacement.
    auto decode = [](std::string s) {
        const std::pair<std::string, std::string> refs[] = {{"&#34;", "\""}, {"&#39;", "'"},
                                                            {"&#43;", "+"},  {"&lt;", "<"},
                                                            {"&gt;", ">"},   {"&amp;", "&"}};
        std::string out;
        for (size_t i = 0; i < s.size();) {
            bool hit = false;
            for (const auto& [ref, ch] : refs) {
                if (s.compare(i, ref.size(), ref) == 0) {
                    out += ch;
                    i += ref.size();
                    hit = true;
                    break;
                }
            }
            if (!hit) out += s[i++];
        }
        return out;
    };
    for (const char* tmpl : {"<div data-nav='{{.}}'>", "<div data-nav=\"{{.}}\">"}) {
        auto r = Render(tmpl, body);
        ASSERT_TRUE(r.Ok) << r.Err;
        std::string_view out = r.Out;
        // The value starts after the first quote of the output and ends before the last occurrence
        // of that same quote. This works in both templates only because the value itself holds no
        // raw quote, which the next check confirms.
        size_t start = out.find_first_of("'\"") + 1;
        std::string value(out.substr(start, out.rfind(out[start - 1]) - start));
        EXPECT_EQ(value.find_first_of("'\"<>"), std::string::npos) << value;
        EXPECT_EQ(decode(value), body) << tmpl;
    }
}

struct TErrCase {
    std::string Name;
    std::string Template;
    std::string Want;  // a part of the error text
};

class EscapeErrors : public ::testing::TestWithParam<TErrCase> {};

// Errors must be found before execution begins, so nothing is written.
TEST_P(EscapeErrors, AreRefusedBeforeAnyOutput) {
    const TErrCase& c = GetParam();
    auto r = Render(c.Template, TValue(TRecord{{"A", "x"}}));
    ASSERT_FALSE(r.Ok) << r.Out;
    EXPECT_NE(r.Err.find(c.Want), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
}

// The expected texts include the template name page, and some include a line and column, so a
// change in how positions are reported breaks them.
INSTANTIATE_TEST_SUITE_P(
    Contexts, EscapeErrors,
    ::testing::ValuesIn(std::vector<TErrCase>{
        {"IfBranchesDiffer", "x\n{{if .A}}<a href=\"{{end}}\">",
         "html/template:page:2:5: {{if}} branches end in different contexts"},
        {"IfElseDiffer", "{{if .A}}<b>{{else}}<i{{end}}>",
         "{{if}} branches end in different contexts"},
        {"RangeReentry", "{{range .A}}<p title=\"{{.}}{{end}}\">",
         "on range loop re-entry: {{range}} branches end in different contexts"},
        {"EndsInsideTag", "<div class=\"x\"",
         "html/template:page: ends in a non-text context: {stateTag"},
        {"EndsInsideOpenTag", "<p {{.A}}", "ends in a non-text context: {stateAttrName"},
        {"EndsInsideScript", "<script>var a = 1;", "ends in a non-text context: {stateJS "},
        {"AmbiguousURL", "<a href=\"{{if .A}}/p?q={{end}}{{.A}}\">",
         "appears in an ambiguous context within a URL"},
        {"HtmlInUnquotedAttr", "<p title={{.A | html}}>",
         "predefined escaper \"html\" disallowed in template"},
        {"PredefNotLast", "<p>{{.A | html | print}}</p>",
         "predefined escaper \"html\" disallowed in template"},
        {"QuoteInUnquotedAttr", "<p title=a\"b>", "in unquoted attr"},
        {"QuoteInAttrName", "<p a\"b=1>", "in attribute name"},
        {"UnknownCall", "{{template \"nope\" .}}",
         "html/template:page:1:11: no such template \"nope\""},
    }),
    [](const auto& info) { return info.param.Name; });

// A template called from different contexts is escaped for each of them.
TEST(EscapeTemplateCalls, EachContextGetsItsOwnEscaping) {
    // The same callee renders as plain text in element text, is refused in href, and becomes a
    // JSON string in script.
    auto r = Render(
        "{{define \"v\"}}{{.}}{{end}}"
        "<p>{{template \"v\" .}}</p><a href=\"{{template \"v\" .}}\">"
        "<script>x = {{template \"v\" .}}</script><p>{{template \"v\" .}}</p>",
        kJsURL);
    ASSERT_TRUE(r.Ok) << r.Err;
    EXPECT_EQ(r.Out,
              "<p>javascript:alert(1)</p><a href=\"#ZgotmplZ\">"
              "<script>x = \"javascript:alert(1)\"</script><p>javascript:alert(1)</p>");
}

TEST(EscapeTemplateCalls, CalleeEndingInAttributeCarriesTheContext) {
    // The callee leaves the caller inside an open href value, so the caller's {{.}} is escaped as
    // a URL and refused.
    auto r = Render("{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">", kJsURL);
    ASSERT_TRUE(r.Ok) << r.Err;
    EXPECT_EQ(r.Out, "<a href=\"#ZgotmplZ\">");
}

// Recursion through range requires the escaper to settle on one context for node. The two-level
// tree runs both the outer and the inner call, and only the outer name needs escaping.
TEST(EscapeTemplateCalls, RecursionReachesAFixedPoint) {
    HTemplate::TList none;
    TRecord leaf;
    leaf.emplace_back("Name", "b");
    leaf.emplace_back("Kids", none);
    HTemplate::TList kids;
    kids.emplace_back(std::move(leaf));
    TRecord root;
    root.emplace_back("Name", "<a>");
    root.emplace_back("Kids", std::move(kids));
    TValue tree(std::move(root));
    auto r = Render(
        "{{define \"node\"}}<li>{{.Name}}<ul>{{range .Kids}}{{template \"node\" "
        ".}}{{end}}</ul></li>{{end}}"
        "{{template \"node\" .}}",
        tree);
    ASSERT_TRUE(r.Ok) << r.Err;
    EXPECT_EQ(r.Out, "<li>&lt;a&gt;<ul><li>b<ul></ul></li></ul></li>");
}

}  // namespace
