/*
 * Tests the server helpers of HServerTools against real temporary files and the fake response
 * writer. The helpers covered are path checking against a root, the root comparison on its own,
 * size formatting, JSON output of string pairs, sorting files by time, error responses, the public
 * path prefix and HTML template rendering. TempDir creates a fresh directory per test and removes
 * it afterwards. VerifyPathTest builds in it a root with nested files, a sibling whose name has
 * the root's name as a prefix, and symbolic links that stay inside or point out. verify captures
 * standard output around VerifyPath so that tests can check what it logs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HServerTools/FakeHttp.hpp"
#include "HServerTools/ServerTools.hpp"

namespace fs = std::filesystem;

namespace {

using HServerTools::VerifyPath;
using HServerToolsTest::TFakeWriter;
using ::testing::HasSubstr;

// Gives each test its own directory, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, which is why the template is kept in a writable
        // std::string and passed through data().
        std::string tmpl = (fs::temp_directory_path() / "servertools-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        fs::remove_all(path_, ec);
    }
    const std::string& str() const { return path_; }

  private:
    std::string path_;
};

void touch(const fs::path& p, std::string_view content = "x") {
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete on return.
    std::ofstream(p) << content;
}

struct TVerified {
    bool ok;
    std::string value;  // the resolved path or the error
    std::string out;    // what went to standard output
};

// The capture wraps only the VerifyPath call. value holds the resolved path on success or the
// error text otherwise.
TVerified verify(const std::string& path, const std::string& root) {
    ::testing::internal::CaptureStdout();
    auto r = VerifyPath(path, root);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {r.ok(), r.ok() ? r.value() : r.error().Error(), out};
}

class VerifyPathTest : public ::testing::Test {
  protected:
    // The links cover three cases: escape has an absolute target outside the root, month is
    // relative and resolves inside it, and datalink reaches the root from outside.
    void SetUp() override {
        root = tmp.str() + "/data";
        fs::create_directories(root + "/2024/01");
        fs::create_directories(tmp.str() + "/data2");
        fs::create_directories(tmp.str() + "/outside");
        touch(root + "/2024/01/part_1.jsonl");
        touch(tmp.str() + "/outside/secret");
        touch(tmp.str() + "/data2/file");
        fs::create_symlink(tmp.str() + "/outside/secret", root + "/escape");
        fs::create_symlink("2024/01", root + "/month");
        fs::create_symlink(root, tmp.str() + "/datalink");
    }
    TempDir tmp;
    std::string root;
};

// Doubled slashes, dot and dot-dot segments and a trailing slash are all removed from the result,
// and the root may be given with a trailing slash. A successful check prints nothing.
TEST_F(VerifyPathTest, AcceptsPathsInsideTheRoot) {
    const std::string file = root + "/2024/01/part_1.jsonl";
    struct {
        std::string path, want;
    } cases[] = {
        {root + "/2024/01/part_1.jsonl", file},  {root + "//2024/./01/../01/part_1.jsonl", file},
        {root + "/2024/01/", root + "/2024/01"}, {root, root},
        {root + "/month/part_1.jsonl", file},  // a relative link inside the root
    };
    for (const auto& c : cases) {
        TVerified v = verify(c.path, root + "/");
        EXPECT_TRUE(v.ok) << c.path << ": " << v.out;
        EXPECT_EQ(v.value, c.want);
        EXPECT_EQ(v.out, "");
    }
}

// Every refusal returns the same text to the caller, while the logged line carries the reason.
TEST_F(VerifyPathTest, RefusesPathsThatLeaveTheRoot) {
    const std::string cases[] = {
        root + "/../outside/secret", root + "/2024/../../data2/file",
        tmp.str() + "/data2/file",  // a sibling sharing the root's name as a prefix
        root + "/escape",           // a link inside that points outside
    };
    for (const auto& path : cases) {
        TVerified v = verify(path, root);
        EXPECT_FALSE(v.ok) << path;
        EXPECT_EQ(v.value, "unsafe or invalid path specified");
        EXPECT_EQ(v.out, "Error path is outside of trusted root\n") << path;
    }
}

// The logged line names the first component that could not be resolved. For a missing month it is
// the lstat of .../2024/02, not of the full path.
TEST_F(VerifyPathTest, RefusesWhatCannotBeResolved) {
    TVerified missing = verify(root + "/2024/02/part_1.jsonl", root);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "unsafe or invalid path specified");
    EXPECT_EQ(missing.out, "Error lstat " + root + "/2024/02: no such file or directory\n");

    TVerified throughFile = verify(root + "/2024/01/part_1.jsonl/x", root);
    EXPECT_FALSE(throughFile.ok);
    EXPECT_EQ(throughFile.out, "Error not a directory\n");

    fs::create_symlink("loop2", root + "/loop1");
    fs::create_symlink("loop1", root + "/loop2");
    TVerified loop = verify(root + "/loop1", root);
    EXPECT_FALSE(loop.ok);
    EXPECT_THAT(loop.out, HasSubstr("too many links"));

    // Forty links in a row is what the kernel still follows; one more and open() fails (ELOOP).
    fs::create_symlink(".", root + "/self");
    // Each /self leads back to the root, so the 40-link path resolves to the root itself. The
    // fs::exists check afterwards confirms that the system accepts the same count.
    std::string links = root;
    for (int i = 0; i < 40; ++i) links += "/self";
    EXPECT_TRUE(verify(links, root).ok);
    EXPECT_TRUE(fs::exists(links));
    TVerified tooMany = verify(links + "/self", root);
    EXPECT_FALSE(tooMany.ok);
    EXPECT_THAT(tooMany.out, HasSubstr("too many links"));
    // This exists overload reports ELOOP through ec instead of throwing.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(links + "/self", ec));
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);

    // The system calls would stop at the NUL and resolve ".../part_1.jsonl" instead.
    TVerified nul = verify(root + "/2024/01/part_1.jsonl" + std::string(1, '\0') + ".txt", root);
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.value, "unsafe or invalid path specified");
    EXPECT_THAT(nul.out, HasSubstr("invalid argument"));
}

// The path resolves under .../data, which no longer starts with the root as given through
// datalink, so even this path is refused.
TEST_F(VerifyPathTest, RootReachedThroughALinkContainsNothing) {
    TVerified v = verify(tmp.str() + "/datalink/2024", tmp.str() + "/datalink");
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.out, "Error path is outside of trusted root\n");
}

// The checks come after the working directory is restored. Results stay relative: month/.. is
// cleaned away to data/01 before any link is read, so that path fails, while ./data/month resolves
// to data/2024/01.
TEST_F(VerifyPathTest, RelativePathStaysRelative) {
    const fs::path before = fs::current_path();
    fs::current_path(tmp.str());
    TVerified inside = verify("data/month/../01/part_1.jsonl", "data");
    TVerified viaLink = verify("./data/month", "data");
    TVerified out = verify("data/../data2", "data");
    fs::current_path(before);

    EXPECT_FALSE(inside.ok) << "month/.. is cleaned lexically before the link is read";
    EXPECT_EQ(inside.out, "Error lstat data/01: no such file or directory\n");
    EXPECT_TRUE(viaLink.ok) << viaLink.out;
    EXPECT_EQ(viaLink.value, "data/2024/01");
    EXPECT_FALSE(out.ok);
}

// Both arguments are cleaned, then compared with case intact and only at segment boundaries. So
// data2 is not inside data, "/" contains every absolute path, and a relative path never lies
// inside an absolute root.
TEST(InTrustedRoot, ComparesCleanedRootByteForByte) {
    struct {
        const char* path;
        const char* root;
        bool inside;
    } cases[] = {
        {"/srv/data", "/srv/data", true},
        {"/srv/data/x", "/srv/data/", true},
        {"/srv/data2", "/srv/data", false},
        {"/srv", "/srv/data", false},
        {"/srv/Data/x", "/srv/data", false},
        {"/anything", "/", true},
        {"/srv/data/x", "/srv/./data//", true},
        {"data/x", "/srv/data", false},
        {"data/x", "data", true},
    };
    for (const auto& c : cases) {
        auto st = HServerTools::inTrustedRoot(c.path, c.root);
        EXPECT_EQ(st.ok(), c.inside) << c.path << " in " << c.root;
        if (!st.ok()) {
            EXPECT_EQ(st.error().Error(), "path is outside of trusted root");
        }
    }
}

// Thresholds are powers of ten while divisors are powers of 1024. So 1000 bytes give 1000/1024 ≈
// 0.98 Kb, and 1073741824 gives exactly 1.00 Gb; negative sizes stay in bytes.
TEST(FormatSizeFile, DecimalThresholdsBinaryDivisors) {
    struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 Bytes"},           {999, "999 Bytes"},      {1000, "0.98 Kb"},
        {1536, "1.50 Kb"},        {999999, "976.56 Kb"},   {1000000, "0.95 Mb"},
        {999999999, "953.67 Mb"}, {1000000000, "0.93 Gb"}, {1073741824, "1.00 Gb"},
        {-5, "-5 Bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(HServerTools::FormatSizeFile(c.bytes), c.text);
}

TEST(StructureToJSONString, CompactOrderedAndSafeInsideHTML) {
    auto json = [](std::string_view path, std::string_view dirID) {
        const std::pair<std::string_view, std::string_view> m[] = {{"Path", path},
                                                                   {"DirID", dirID}};
        auto r = HServerTools::StructureToJSONString(m);
        EXPECT_TRUE(r.ok());
        return r.value();
    };
    EXPECT_EQ(json("/Home/Data/", "data"), R"({"Path":"/Home/Data/","DirID":"data"})");
    EXPECT_EQ(json("<a>&b", ""), R"({"Path":"\u003ca\u003e\u0026b","DirID":""})");
    EXPECT_EQ(json("q\"b\\s\n\t\x01", "x"), R"({"Path":"q\"b\\s\n\t\u0001","DirID":"x"})");
    EXPECT_EQ(json("caf\xC3\xA9",
                   "\xFF"
                   "a"),
              "{\"Path\":\"caf\xC3\xA9\",\"DirID\":\"\\ufffda\"}");
    EXPECT_EQ(json("\xE2\x80\xA8\xE2\x80\xA9", "\xED\xA0\x80"),
              R"({"Path":"\u2028\u2029","DirID":"\ufffd\ufffd\ufffd"})");
}

// Times are set with AT_SYMLINK_NOFOLLOW, so the link gets its own time of 3000 apart from its
// target's 4000. The expected order then shows that each entry is judged by its own time, and that
// a path that cannot be stat'ed goes last.
TEST(SortFileTimeDescend, NewestFirstByTheEntryItself) {
    TempDir tmp;
    auto setTime = [](const std::string& p, time_t t) {
        timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
    };
    const std::string d = tmp.str();
    touch(d + "/old");
    touch(d + "/new");
    touch(d + "/mid");
    fs::create_symlink(d + "/new", d + "/link");
    setTime(d + "/old", 1000);
    setTime(d + "/mid", 2000);
    setTime(d + "/new", 4000);
    setTime(d + "/link", 3000);  // the link's own time, not its target's

    std::vector<std::string> files = {d + "/gone", d + "/old", d + "/link", d + "/new", d + "/mid"};
    HServerTools::SortFileTimeDescend(files);
    EXPECT_EQ(files, (std::vector<std::string>{d + "/new", d + "/link", d + "/mid", d + "/old",
                                               d + "/gone"}));

    std::vector<std::string> none;
    HServerTools::SortFileTimeDescend(none);
    EXPECT_TRUE(none.empty());
}

// The message gets a trailing line feed and is sent as plain text with nosniff. On a writer that
// has already written, only the text is appended.
TEST(WriteError, PlainTextWithLineFeed) {
    TFakeWriter w;
    HServerTools::WriteError(w, 500, "unsafe or invalid path specified");
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(w.body, "unsafe or invalid path specified\n");

    TFakeWriter started;
    started.Write("<div>");
    HServerTools::WriteError(started, 500, "template failed");
    EXPECT_EQ(started.status, 200) << "once the answer has begun the status stays";
    EXPECT_EQ(started.body, "<div>template failed\n");
}

// The setting is global, so it is reset to empty at the end. The prefix is joined with no slash
// added, as "x" becoming "/recx" shows.
TEST(BasePath, PublicPathIsPrefixedAsIs) {
    HServerTools::SetPublicPath("");
    EXPECT_EQ(HServerTools::addBasePath("/static/app.css"), "/static/app.css");
    HServerTools::SetPublicPath("/rec");
    EXPECT_EQ(HServerTools::addBasePath("/static/app.css"), "/rec/static/app.css");
    EXPECT_EQ(HServerTools::addBasePath("x"), "/recx");
    HServerTools::SetPublicPath("");
}

// Template files are read from disk, and the named define is run with basePath available and
// values HTML-escaped. An unknown name or an unreadable file gives an error with nothing written,
// and the file error names the file.
TEST(ExecuteHTML, RendersTheNamedTemplateWithBasePath) {
    TempDir tmp;
    const std::string a = tmp.str() + "/Main.html", b = tmp.str() + "/Part.html";
    touch(
        a,
        R"({{define "Page"}}<p><a href="{{basePath "/static/x.css"}}">{{template "Item" .}}</a></p>{{end}})");
    touch(b, R"({{define "Item"}}{{.Name}}{{end}})");
    HServerTools::SetPublicPath("/rec");
    const std::vector<std::string> files = {a, b};

    TFakeWriter w;
    HTemplate::TValue data = HTemplate::TRecord{{"Name", "<b>&"}};
    auto st = HServerTools::ExecuteHTML(data, w, "Page", files);
    // The global prefix is cleared before the ASSERT so that it is reset even if the test stops
    // there.
    HServerTools::SetPublicPath("");
    ASSERT_TRUE(st.ok()) << st.error().Error();
    EXPECT_EQ(w.body, R"(<p><a href="/rec/static/x.css">&lt;b&gt;&amp;</a></p>)");

    TFakeWriter missingName;
    EXPECT_FALSE(HServerTools::ExecuteHTML(data, missingName, "Nope", files).ok());
    EXPECT_EQ(missingName.body, "");

    TFakeWriter missingFile;
    const std::vector<std::string> gone = {tmp.str() + "/Header.html"};
    auto failed = HServerTools::ExecuteHTML(data, missingFile, "Page", gone);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error().Error(), HasSubstr("Header.html"));
    EXPECT_FALSE(missingFile.HeadersSent());
}

}  // namespace
