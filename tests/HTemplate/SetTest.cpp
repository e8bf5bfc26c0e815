// Template sets as the pages use them: files, names, streaming output, errors and threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HTemplate/Template.hpp"

namespace {

namespace fs = std::filesystem;
using HTemplate::TList;
using HTemplate::TRecord;
using HTemplate::TTemplateSet;
using HTemplate::TValue;

// Makes a fresh uniquely named directory under the system temp directory for one test and deletes
// the whole tree when the object goes out of scope, so files written by one test never reach
// another.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "htemplate-XXXXXX").string();
        // mkdtemp replaces the trailing six X characters in the buffer it is given, so the
        // template must be a writable string; the pointer it returns names the directory it
        // created.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    // Creates any missing parent directories first, so nested relative names such as
    // "Templates/Header.html" work. The stream is a temporary that is closed at the end of its
    // statement, so the file is complete before the full path is returned for ParseFiles.
    std::string Write(const std::string& rel, const std::string& text) const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path Path() const { return path_; }

  private:
    fs::path path_;
};

// Keeps both the joined output and the size of each writer call, so tests can check the final text
// and also how Execute split it into pieces.
struct TOut {
    std::string Text;
    std::vector<size_t> Chunks;
    HTemplate::TWriter Writer() {
        // The lambda captures this, so the TOut must outlive every Execute that uses its writer;
        // returning true tells Execute to keep writing.
        return [this](std::string_view s) {
            Text += s;
            Chunks.push_back(s.size());
            return true;
        };
    }
};

TEST(TemplateSetFiles, DefinesAcrossFilesCallEachOther) {
    TempDir dir;
    // Footer is parsed after HomePage, which calls it, so names are resolved across the whole set
    // at execution time rather than in file order.
    std::vector<std::string> files = {
        dir.Write("Templates/Header.html",
                  "{{define \"Header\"}}<html><head><title>{{.Title}}</title></head>{{end}}"),
        dir.Write("WebPages/HomePage.html",
                  "{{define \"HomePage\"}}{{template \"Header\" .}}<body>{{.Body}}</body>"
                  "{{template \"Footer\"}}{{end}}"),
        dir.Write("Templates/Footer.html", "{{define \"Footer\"}}</html>{{end}}\n"),
    };
    TTemplateSet set;
    ASSERT_TRUE(set.ParseFiles(files));
    TOut out;
    auto r =
        set.Execute("HomePage", TValue(TRecord{{"Title", "a<b"}, {"Body", "<i>"}}), out.Writer());
    ASSERT_TRUE(r) << r.error().Error();
    // Values in text context are HTML-escaped ("a<b" becomes "a&lt;b", "<i>" becomes "&lt;i&gt;"),
    // while the template's own markup passes through unchanged.
    EXPECT_EQ(out.Text, "<html><head><title>a&lt;b</title></head><body>&lt;i&gt;</body></html>");

    // Each file is also a template under its base name.
    TOut footer;
    // The only text in Footer.html outside its define is the trailing newline, so executing the
    // file's own template writes just "\n".
    ASSERT_TRUE(set.Execute("Footer.html", TValue(), footer.Writer()));
    EXPECT_EQ(footer.Text, "\n");
}

TEST(TemplateSetFiles, LaterDefinitionsReplaceButEmptyOnesDoNot) {
    TTemplateSet set;
    ASSERT_TRUE(set.ParseText("base.html", "[{{block \"content\" .}}default{{end}}]"));
    // A define whose body is only whitespace does not replace the block's default body, so
    // base.html still prints "[default]".
    ASSERT_TRUE(set.ParseText("empty.html", "{{define \"content\"}} {{end}}"));
    TOut first;
    ASSERT_TRUE(set.Execute("base.html", TValue(), first.Writer()));
    EXPECT_EQ(first.Text, "[default]");

    TTemplateSet over;
    ASSERT_TRUE(over.ParseText("base.html", "[{{block \"content\" .}}default{{end}}]"));
    // A non-empty define from a later file does replace the block body, giving "[page]".
    ASSERT_TRUE(over.ParseText("page.html", "{{define \"content\"}}page{{end}}"));
    TOut second;
    ASSERT_TRUE(over.Execute("base.html", TValue(), second.Writer()));
    EXPECT_EQ(second.Text, "[page]");
}

TEST(TemplateSetFiles, FailuresNameTheFileAndNothingIsWritten) {
    TempDir dir;
    std::string good = dir.Write("a.html", "{{define \"A\"}}a{{end}}");
    std::string bad = dir.Write("ApiEndpoint/BodyFiles.html", "ok\n{{if .}}\n");
    std::string missing = (dir.Path() / "Templates/Header.html").string();

    struct TCase {
        std::vector<std::string> Files;
        std::string Want;
    } cases[] = {
        {{missing, good}, "open " + missing + ": no such file or directory"},
        {{good, bad}, "template: BodyFiles.html:3: unexpected EOF"},
        {{dir.Path().string()}, "read " + dir.Path().string() + ": is a directory"},
        {{}, "html/template: no files named in call to ParseFiles"},
    };
    for (const auto& c : cases) {
        TTemplateSet set;
        auto r = set.ParseFiles(c.Files);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Error(), c.Want);
    }

    TTemplateSet set;
    ASSERT_TRUE(set.ParseFiles(std::vector<std::string>{good}));
    TOut out;
    // An undefined name fails before any output: Chunks being empty shows the writer was never
    // called, not even with an empty piece.
    auto r = set.Execute("NavCard", TValue(), out.Writer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error(), "html/template: \"NavCard\" is undefined");
    EXPECT_TRUE(out.Chunks.empty());
}

TEST(TemplateSetOutput, StreamsInChunksAndFlushesBeforeAnError) {
    TList items;
    // 3000 rows produce far more output than one piece, so the test can see buffering and flushing
    // at work.
    for (int i = 0; i < 3000; ++i) items.emplace_back(TRecord{{"N", i}});
    TTemplateSet set;
    ASSERT_TRUE(set.ParseText("list", "{{range .Items}}<li>{{.N}}</li>\n{{end}}{{.Missing}}"));
    TOut out;
    auto r = set.Execute("list", TValue(TRecord{{"Items", std::move(items)}}), out.Writer());
    // The failure on .Missing comes only after the whole range has run, and every row written
    // before it must still reach the writer.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Error().find("can't evaluate field Missing"), std::string::npos);
    // Everything produced before the failure went out, in several pieces of bounded size.
    EXPECT_GT(out.Chunks.size(), 3u);
    for (size_t c : out.Chunks) EXPECT_LE(c, 8192u);
    EXPECT_TRUE(out.Text.starts_with("<li>0</li>\n<li>1</li>\n"));
    EXPECT_TRUE(out.Text.ends_with("<li>2999</li>\n"));
}

TEST(TemplateSetOutput, StopsWhenTheWriterRefuses) {
    TList items;
    // Each row is "<p>" plus 28 characters plus "</p>", which is 35 bytes, so 5000 rows come to
    // 175000 bytes, much more than one piece.
    for (int i = 0; i < 5000; ++i) items.emplace_back("some text to fill the output");
    TTemplateSet set;
    ASSERT_TRUE(set.ParseText("list", "{{range .}}<p>{{.}}</p>{{end}}"));
    int calls = 0;
    auto r = set.Execute("list", TValue(std::move(items)), [&](std::string_view) {
        ++calls;
        return false;
    });
    ASSERT_FALSE(r);
    // After the writer refuses its first piece, Execute returns an error and never calls it again.
    EXPECT_EQ(calls, 1);
}

TEST(TemplateSetLifecycle, EscapingErrorsRepeatAndParsingStopsAfterExecute) {
    TTemplateSet set;
    // The href attribute is left open, so escaping this template fails. The loop checks that the
    // second Execute reports the same error and writes nothing.
    ASSERT_TRUE(set.ParseText("bad", "<a href=\"{{.}}"));
    ASSERT_TRUE(set.ParseText("good", "{{.}}"));
    for (int i = 0; i < 2; ++i) {
        TOut out;
        auto r = set.Execute("bad", "x", out.Writer());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Error().find("ends in a non-text context"), std::string::npos);
        EXPECT_TRUE(out.Text.empty());
    }
    TOut out;
    ASSERT_TRUE(set.Execute("good", "<x>", out.Writer()));
    EXPECT_EQ(out.Text, "&lt;x&gt;");
    // Once any Execute has run on the set, further parsing is refused.
    auto again = set.ParseText("late", "x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Error(), "html/template: cannot Parse after Execute");
}

TEST(TemplateSetLifecycle, FunctionsResolveWhenParsed) {
    TTemplateSet set;
    // Functions are looked up while parsing, so using basePath before Func registers it fails. The
    // same name can still be parsed successfully afterwards.
    auto r = set.ParseText("p", "{{basePath \"/x\"}}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error(), "template: p:1: function \"basePath\" not defined");
    set.Func("basePath", [](std::span<const TValue> args) -> HError::TResult<TValue> {
        // Dereferences Text() without checking it, which only holds for the string argument this
        // test passes.
        return TValue("/pub" + *args[0].Text());
    });
    ASSERT_TRUE(set.ParseText("p", "<a href=\"{{basePath \"/x y\"}}\">"));
    TOut out;
    ASSERT_TRUE(set.Execute("p", TValue(), out.Writer()));
    // The function returns "/pub/x y"; in an href attribute the space is percent-encoded to "%20".
    EXPECT_EQ(out.Text, "<a href=\"/pub/x%20y\">");
}

// Many renders at once on one set, including the first ones, which escape the templates.
TEST(TemplateSetThreads, ConcurrentRendersGiveTheSameOutput) {
    TTemplateSet set;
    // The row template puts the same value in attribute, element text and URL query contexts, so
    // each kind of escaping is applied concurrently.
    ASSERT_TRUE(set.ParseText("row",
                              "{{define \"row\"}}<tr title=\"{{.}}\"><td>{{.}}</td>"
                              "<td><a href=\"/f?n={{.}}\">x</a></td></tr>{{end}}"));
    ASSERT_TRUE(set.ParseText("A", "{{range .}}{{template \"row\" .}}{{end}}"));
    ASSERT_TRUE(set.ParseText(
        "B", "<script>var l = {{.}};</script>{{range .}}{{template \"row\" .}}{{end}}"));
    TList items;
    for (int i = 0; i < 200; ++i) items.emplace_back("n<" + std::to_string(i) + "&");
    TValue data(std::move(items));

    // Returns the collected output, or "error: " plus the message, so a failed render also shows
    // up as a mismatch in the comparisons below.
    auto render = [&](const char* name) {
        std::string s;
        auto r = set.Execute(name, data, [&](std::string_view p) {
            s += p;
            return true;
        });
        // Concatenation of "error: " and a std::string yields std::string, so both branches have
        // the same type.
        return r ? s : "error: " + r.error().Error();
    };
    std::string row0 =
        "<tr title=\"n&lt;0&amp;\"><td>n&lt;0&amp;</td><td><a "
        "href=\"/f?n=n%3c0%26\">x</a></td></tr>";

    // Every thread spins until go is set, so the first Execute calls, which escape the templates,
    // overlap as much as possible.
    std::atomic<bool> go{false};
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Odd threads render A and even threads render B, so results[1] is the reference for A
            // and results[0] is the reference for B.
            const char* name = t % 2 ? "A" : "B";
            std::string first = render(name);
            // Each of the 30 further renders must equal the first; any mismatch replaces the
            // result with "differs", which then fails the comparison.
            for (int i = 0; i < 30; ++i)
                if (render(name) != first) first = "differs";
            results[t] = first;
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(results[t], results[t % 2]) << t;
        EXPECT_NE(results[t].find(row0), std::string::npos) << results[t].substr(0, 200);
    }
    EXPECT_TRUE(results[0].starts_with("<script>var l = [\"n\\u003c0\\u0026\","));
}

}  // namespace

namespace demo {

struct TEntry {
    std::string Name;
    int64_t Size;
    bool IsDir;
};

// The record keys here are the field names that the Files range in RecordsConvertThroughListOf
// reads.
HTemplate::TValue ToTemplateValue(const TEntry& e) {
    return TRecord{{"Name", e.Name}, {"Size", e.Size}, {"IsDir", e.IsDir}};
}

TEST(TemplateData, RecordsConvertThroughListOf) {
    std::vector<TEntry> entries = {{"a.txt", 12, false}, {"dir", 4096, true}};
    // Count comes from entries.size(), which is 2, and it is printed first as "2:".
    TValue data(TRecord{{"Files", HTemplate::ListOf(entries)},
                        {"Names", HTemplate::ListOf(std::vector<std::string>{"x", "y"})},
                        {"Count", entries.size()}});
    TTemplateSet set;
    ASSERT_TRUE(
        set.ParseText("p",
                      "{{.Count}}:{{range .Files}}{{.Name}}={{.Size}}{{if .IsDir}}/{{end}};{{end}}"
                      "{{range .Names}}{{.}}{{end}}"));
    std::string out;
    ASSERT_TRUE(set.Execute("p", data, [&](std::string_view s) {
        out += s;
        return true;
    }));
    // Traced: "2:", then "a.txt=12;" with no slash since IsDir is false, then "dir=4096/;", then
    // the Names range writes "xy".
    EXPECT_EQ(out, "2:a.txt=12;dir=4096/;xy");
}

}  // namespace demo
