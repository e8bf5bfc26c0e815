/*
 * Checks the HTML pages at / and /status. The templates are read from the static folder's
 * Templates and WebPages directories, and a basePath helper prefixes the configured PublicPath.
 * The status page shows the counters of store::Store. Missing or failing templates become either a
 * 500 answer or error text after what was sent, each logged at error level. WriteTemplates writes
 * a minimal Header, Footer, HomePage and Status before StartServer, and ErrorRecords lets a test
 * compare error counts before and after requests.
 */
#include "WServerWebPages/ServerWebPages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../WServerHandler/TestServer.hpp"
#include "store/store.hpp"

namespace {

using TestSupport::THttpResponse;
using TestSupport::WriteFile;

class ServerWebPagesTest : public TestSupport::TWebFixture {
  protected:
    std::filesystem::path Static() const { return tmp.Path() / "static"; }

    void WriteTemplates() {
        WriteFile(
            Static() / "Templates" / "Header.html",
            R"({{define "Header"}}<!DOCTYPE html><html><head><link rel="stylesheet" href="{{basePath "/static/app.css"}}"></head><body>{{end}})");
        WriteFile(Static() / "Templates" / "Footer.html",
                  R"({{define "Footer"}}</body></html>{{end}})");
        WriteFile(
            Static() / "WebPages" / "HomePage.html",
            R"({{define "HomePage"}}{{template "Header" .}}<p>home {{.}}</p>{{template "Footer" .}}{{end}})");
        WriteFile(
            Static() / "WebPages" / "status.html",
            R"({{define "Status"}}{{template "Header" .}}<p>received={{.DataReceived}} written={{.DataWritten}}</p>{{template "Footer" .}}{{end}})");
    }

    // Counts error-level records across the whole log; tests take a count after start so that only
    // errors from their requests are compared.
    size_t ErrorRecords() {
        size_t n = 0;
        for (const auto& j : TestSupport::ReadLog(logPath))
            if (j.value("level", "") == "error") ++n;
        return n;
    }
};

// basePath turns /static/app.css into /rec/static/app.css. The data printed by {{.}} on the home
// page is empty, hence "home " followed directly by </p>.
TEST_F(ServerWebPagesTest, PagesRenderWithThePublicPath) {
    WriteTemplates();
    config.ServerSettings.PublicPath = "/rec";
    StartServer();
    THttpResponse home = Get("/");
    EXPECT_EQ(home.status, 200);
    EXPECT_EQ(home.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(home.body.find(R"(href="/rec/static/app.css")"), std::string::npos) << home.body;
    EXPECT_NE(home.body.find("<p>home </p>"), std::string::npos) << home.body;
    EXPECT_NE(home.body.find("</body></html>"), std::string::npos);
}

TEST_F(ServerWebPagesTest, StatusShowsTheCountsOfEachLoad) {
    WriteTemplates();
    StartServer();
    // expected reads the counters each time it is called, so it stays right after the increments
    // below.
    auto expected = [] {
        return "<p>received=" + std::to_string(store::Store.DataReceived()) +
               " written=" + std::to_string(store::Store.DataWritten()) + "</p>";
    };
    THttpResponse first = Get("/status");
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find(expected()), std::string::npos) << first.body;
    EXPECT_NE(first.body.find(R"(href="/static/app.css")"), std::string::npos);

    // Two received and one written change both numbers, so the second page must differ from the
    // first.
    store::Store.IncDataReceived();
    store::Store.IncDataReceived();
    store::Store.IncdataWritten();
    THttpResponse second = Get("/status");
    EXPECT_NE(second.body.find(expected()), std::string::npos) << second.body;
    EXPECT_NE(first.body, second.body);

    // Templates are read at every request: an edit shows in the next answer.
    WriteFile(Static() / "WebPages" / "status.html",
              R"({{define "Status"}}<p>edited {{.DataWritten}}</p>{{end}})");
    // The edited Status no longer includes Header or Footer, so the whole body is just the new
    // paragraph.
    THttpResponse edited = Get("/status");
    EXPECT_EQ(edited.body, "<p>edited " + std::to_string(store::Store.DataWritten()) + "</p>");
}

TEST_F(ServerWebPagesTest, AMissingFolderIsA500NamingTheHeaderFile) {
    config.ServerSettings.StaticFolderPath = (tmp.Path() / "nowhere").string();
    StartServer();
    size_t before = ErrorRecords();
    for (std::string page : {"/", "/status"}) {
        SCOPED_TRACE(page);
        THttpResponse r = Get(page);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        // Both pages must name Templates/Header.html in the 500 body and end it with a newline.
        EXPECT_NE(r.body.find("Templates/Header.html"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.back(), '\n');
    }
    // Two failing requests must give exactly two new error records; WaitFor polls because records
    // may lag behind the answers.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return ErrorRecords() == before + 2; }));
}

TEST_F(ServerWebPagesTest, ExecutionFailuresAnswer500OrFollowWhatWasSent) {
    WriteTemplates();
    // No "HomePage" at all: nothing has been sent, so the error answer goes out.
    WriteFile(Static() / "WebPages" / "HomePage.html", R"({{define "Other"}}x{{end}})");
    // A failure halfway: the status stays 200 and the text follows the page so far.
    WriteFile(Static() / "WebPages" / "status.html",
              R"({{define "Status"}}<p>start</p>{{basePath 1}}<p>never</p>{{end}})");
    StartServer();
    size_t before = ErrorRecords();

    THttpResponse home = Get("/");
    EXPECT_EQ(home.status, 500);
    EXPECT_EQ(home.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(home.body.find("HomePage"), std::string::npos) << home.body;

    THttpResponse status = Get("/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body.rfind("<p>start</p>", 0), 0u) << status.body;
    EXPECT_EQ(status.body.find("never"), std::string::npos);
    // The body must be longer than the part already sent plus a newline, meaning error text
    // follows <p>start</p>.
    EXPECT_GT(status.body.size(), std::string("<p>start</p>").size() + 1);
    EXPECT_EQ(status.body.back(), '\n');
    EXPECT_TRUE(TestSupport::WaitFor([&] { return ErrorRecords() == before + 2; }));
}

// Unit check without a server: an empty public path leaves the path as it is, and "/rec" joins
// "/static/app.css" with no doubled slash.
TEST(ServerWebPagesUnitTest, BasePathPrefixesThePublicPath) {
    EXPECT_EQ(WServerWebPages::NewServerWebPages({}, "s", "").addBasePath("/static/app.css"),
              "/static/app.css");
    EXPECT_EQ(WServerWebPages::NewServerWebPages({}, "s", "/rec").addBasePath("/static/app.css"),
              "/rec/static/app.css");
}

}  // namespace
