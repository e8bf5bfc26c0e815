/*
 * Runs a real TServerHandler on a loopback port through TWebFixture and checks it over HTTP.
 * Covered are the route table, the plain-text error answers, the one "Served" access record per
 * request with its field order, start-up logging, output-directory creation, a port already in
 * use, and metrics. StaticFilesTest builds a static folder holding names that need escaping and
 * symbolic links pointing inside and outside it. It then checks content types, listings,
 * redirects, and that no path leaves the folder. Each test adjusts config before calling
 * StartServer, since the server is built from the configuration as it stands.
 */
#include "WServerHandler/ServerHandler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HMetrics/Metrics.hpp"
#include "WServerHandler/TestServer.hpp"

namespace {

using TestSupport::THttpClient;
using TestSupport::THttpResponse;
using TestSupport::TWebFixture;

// Adds nothing to TWebFixture; it only gives these tests their own fixture name.
class ServerHandlerTest : public TWebFixture {};

// Shared check for the error form: the status, plain text with charset, nosniff, and the message
// followed by exactly one newline.
void expectErrorAnswer(const THttpResponse& r, int status, std::string_view msg) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.body, std::string(msg) + "\n");
}

TEST_F(ServerHandlerTest, EveryRouteOfTheTableIsReachedAndNothingElse) {
    StartServer();
    struct TCase {
        std::string method, target;
        int status;  // 0: reached its handler, whatever that answered
    };
    // Status 0 means routing reached a handler, so any answer but 404 or 405 passes; the Home,
    // Explorer and Download handlers decide their own status. /STATUS and /api/v1/ show that
    // matching is case-sensitive and that a mount prefix with a slash is no route.
    const std::vector<TCase> cases = {
        {"GET", "/", 0},
        {"GET", "/status", 0},
        {"POST", "/status", 405},
        {"POST", "/", 405},
        {"GET", "/api/v1/Home", 0},
        {"GET", "/api/v1/home", 404},
        {"POST", "/api/v1/Home", 405},
        {"POST", "/api/v1/Explorer", 0},
        {"GET", "/api/v1/Explorer", 405},
        {"GET", "/api/v1/Download", 0},
        {"POST", "/api/v1/Downloads", 200},
        {"POST", "/api/v1/compressionjobs/start", 200},
        {"GET", "/api/v1/compressionjobs/job/17", 200},
        {"GET", "/api/v1/compressionjobs/job/17/", 200},
        {"GET", "/api/v1/compressionjobs/job/17/x", 404},
        {"GET", "/static", 404},
        {"GET", "/static/", 200},
        {"POST", "/static/", 200},
        {"GET", "/metrics", 200},
        {"DELETE", "/metrics", 200},
        {"GET", "/STATUS", 404},
        {"GET", "/api/v1/", 404},
    };
    // One client is reused for every case, so requests share a connection until the server ends
    // it.
    THttpClient c("127.0.0.1", port);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        THttpResponse r = c.Request(tc.method, tc.target);
        if (tc.status == 0) {
            EXPECT_NE(r.status, 404);
            EXPECT_NE(r.status, 405);
        } else {
            EXPECT_EQ(r.status, tc.status);
        }
        if (tc.status == 404) expectErrorAnswer(r, 404, "404 page not found");
        if (tc.status == 405) {
            EXPECT_EQ(r.body, "");
        }
        // An answer with Connection: close ends that connection, so the client is closed before
        // the next case is sent.
        if (r.Header("Connection") == "close") c.Close();
    }
}

TEST_F(ServerHandlerTest, EveryRequestLeavesOneServedRecord) {
    StartServer();
    // The query and the User-Agent and Referer headers let the record show the path without its
    // query, plus the optional ref and ua fields.
    THttpResponse missing =
        Get("/no/such/page?q=1", {{"User-Agent", "probe/2"}, {"Referer", "http://from/"}});
    expectErrorAnswer(missing, 404, "404 page not found");
    THttpResponse job = Get("/api/v1/compressionjobs/job/7/");
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.body, "");
    THttpResponse metrics = Get("/metrics");
    // The 405 is sent from a separate client object to complete four requests.
    THttpResponse refused = THttpClient("127.0.0.1", port).Request("POST", "/status");
    EXPECT_EQ(refused.status, 405);

    // ServedRecords polls the log until four Served records exist, because records may appear
    // after the answers arrive.
    auto recs = ServedRecords(4);
    ASSERT_EQ(recs.size(), 4u);

    // Fields follow the message in this order; "ref" and "ua" only when there is a value.
    auto keysAfterMsg = [](const nlohmann::ordered_json& j) {
        std::vector<std::string> keys;
        bool after = false;
        // The key is pushed before after is set, so msg itself is skipped; ordered_json keeps the
        // logged order, which is what the comparison checks.
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (after) keys.push_back(it.key());
            if (it.key() == "msg") after = true;
        }
        return keys;
    };
    EXPECT_EQ(recs[0]["level"], "info");
    EXPECT_EQ(keysAfterMsg(recs[0]), (std::vector<std::string>{"proto", "path", "reqId", "lat",
                                                               "status", "size", "ref", "ua"}));
    EXPECT_EQ(recs[0]["proto"], "HTTP/1.1");
    EXPECT_EQ(recs[0]["path"], "/no/such/page");
    EXPECT_EQ(recs[0]["reqId"], "");
    EXPECT_TRUE(recs[0]["lat"].is_number());
    EXPECT_GE(recs[0]["lat"].get<double>(), 0.0);
    EXPECT_EQ(recs[0]["status"], 404);
    // size counts body bytes: "404 page not found\n" is 18 characters plus the newline, 19.
    EXPECT_EQ(recs[0]["size"], 19);
    EXPECT_EQ(recs[0]["ref"], "http://from/");
    EXPECT_EQ(recs[0]["ua"], "probe/2");

    // Get without extra headers sends neither Referer nor User-Agent, so ref and ua are left out
    // of this record entirely.
    EXPECT_EQ(keysAfterMsg(recs[1]),
              (std::vector<std::string>{"proto", "path", "reqId", "lat", "status", "size"}));
    EXPECT_EQ(recs[1]["path"], "/api/v1/compressionjobs/job/7/");
    // The job route answers 200 with an empty body, logged as size 0.
    EXPECT_EQ(recs[1]["size"], 0);

    EXPECT_EQ(recs[2]["path"], "/metrics");
    EXPECT_EQ(recs[2]["status"], 200);
    // The logged size must equal the number of body bytes the client received.
    EXPECT_EQ(recs[2]["size"], static_cast<int64_t>(metrics.body.size()));
    EXPECT_EQ(recs[3]["status"], 405);
    EXPECT_EQ(recs[3]["size"], 0);
}

TEST_F(ServerHandlerTest, StartLogsItsAddressAndCreatesTheOutputDirectory) {
    // The output directory is three levels under a missing parent, so Start must create every
    // level.
    config.CollectionEngine.OutputDir = (tmp.Path() / "out" / "deep" / "er").string();
    StartServer();
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Path() / "out" / "deep" / "er"));
    // The started record quotes IPAddress and Port as configured (port 0, not the bound port),
    // then the static folder after two spaces.
    auto started = TestSupport::RecordsWithMsg(
        logPath, "Server started and listening on : 127.0.0.1:0 StaticFolderPath =  " +
                     config.ServerSettings.StaticFolderPath + " !");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["level"], "info");
}

TEST_F(ServerHandlerTest, LocalhostIsResolvedToTheLoopbackAddress) {
    config.ServerSettings.IPAddress = "localhost";
    StartServer();
    EXPECT_EQ(TestSupport::RecordsWithMsg(logPath,
                                          "Server started and listening on : localhost:0 "
                                          "StaticFolderPath =  " +
                                              config.ServerSettings.StaticFolderPath + " !")
                  .size(),
              1u);
    EXPECT_EQ(Get("/static/").status, 200);
}

TEST_F(ServerHandlerTest, AnOutputDirectoryThatCannotBeMadeIsLoggedAndTheServerRuns) {
    TestSupport::WriteFile(tmp.Path() / "afile", "x");
    // The output directory lies under a regular file, so creating it fails; the failure must be
    // logged at error level and the server must still serve.
    config.CollectionEngine.OutputDir = (tmp.Path() / "afile" / "sub").string();
    StartServer();
    bool found = false;
    for (const auto& j : TestSupport::ReadLog(logPath)) {
        std::string msg = j.value("msg", "");
        // rfind at position 0 tests whether the message starts with the prefix.
        if (msg.rfind("Can't create source directories to WEB Interface : ", 0) == 0) {
            found = true;
            EXPECT_EQ(j["level"], "error");
            EXPECT_NE(msg.find("not a directory"), std::string::npos) << msg;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(Get("/static/").status, 200);
}

TEST_F(ServerHandlerTest, ATakenPortIsLoggedAndReported) {
    // Binds a listening loopback socket to a port the system picks, then asks the server for that
    // same port so its bind fails.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string takenPort = std::to_string(ntohs(a.sin_port));

    config.ServerSettings.Port = takenPort;
    // StartServer would assert success, so Start is called directly to inspect its error.
    server.emplace(WServerHandler::NewServerHandler(config, logger));
    auto started = server->Start();
    ::close(fd);
    ASSERT_FALSE(started.ok());
    // The error text takes the form "listen tcp host:port: bind: address already in use" and is
    // both returned and logged.
    std::string expected = "listen tcp 127.0.0.1:" + takenPort + ": bind: address already in use";
    EXPECT_EQ(started.error().Error(), expected);

    auto log = TestSupport::ReadLog(logPath);
    // The started record is written before the failure, so it is second to last and the error
    // record is last.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2]["msg"],
              "Server started and listening on : 127.0.0.1:" + takenPort +
                  " StaticFolderPath =  " + config.ServerSettings.StaticFolderPath + " !");
    EXPECT_EQ(log.back()["level"], "error");
    EXPECT_EQ(log.back()["msg"], expected);
}

TEST_F(ServerHandlerTest, MetricsAreServedAsPrometheusText) {
    // A counter on the default registry is incremented before start, so the /metrics text must
    // contain its TYPE line; process_resident_memory_bytes shows process metrics are exported as
    // well.
    HMetrics::DefaultRegistry().Counter("quorvane_clients_count", "The number of clients").Inc();
    StartServer();
    THttpResponse r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r.body.find("# TYPE quorvane_clients_count counter\n"), std::string::npos);
    EXPECT_NE(r.body.find("process_resident_memory_bytes"), std::string::npos);
}

// Builds the static folder before the server starts. It holds files with known, mixed-case and
// unknown extensions, binary content, and names with <, > and & or a space. It also holds a
// directory with index.html, a directory named with backslashes, and three symbolic links: two
// lead outside the folder, one to secret.txt and one to the scratch root, and one leads to
// site.css inside it.
class StaticFilesTest : public TWebFixture {
  protected:
    void SetUp() override {
        TWebFixture::SetUp();
        auto s = tmp.Path() / "static";
        TestSupport::WriteFile(s / "css" / "site.css", "body{}");
        TestSupport::WriteFile(s / "app.JS", "let x;");
        TestSupport::WriteFile(s / "img.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
        TestSupport::WriteFile(s / "page.unknownext", "<html><body>x</body></html>");
        TestSupport::WriteFile(s / "blob", std::string("\x00\x01\x02\x03", 4));
        TestSupport::WriteFile(s / "<b>.txt", "bold");
        TestSupport::WriteFile(s / "a&b c.txt", "amp");
        TestSupport::WriteFile(s / "site" / "index.html", "<p>index</p>");
        TestSupport::WriteFile(s / "\\\\evil.com" / "x", "x");
        TestSupport::WriteFile(tmp.Path() / "secret.txt", "secret");
        std::filesystem::create_symlink(tmp.Path() / "secret.txt", s / "out-link.txt");
        std::filesystem::create_symlink(tmp.Path(), s / "out-dir");
        std::filesystem::create_symlink(s / "css" / "site.css", s / "in-link.css");
        StartServer();
    }
};

// The type comes from the extension regardless of case (app.JS). Otherwise it is sniffed from
// content, giving text/html for the markup in page.unknownext and octet-stream for blob. A link
// within the folder is followed, and /static/site/ serves its index.html.
TEST_F(StaticFilesTest, FilesGetTheirTypeFromTheNameOrTheirContent) {
    struct TCase {
        std::string target, type, body;
    };
    const std::vector<TCase> cases = {
        {"/static/css/site.css", "text/css; charset=utf-8", "body{}"},
        {"/static/app.JS", "text/javascript; charset=utf-8", "let x;"},
        {"/static/img.png", "image/png", std::string("\x89PNG\r\n\x1a\nrest", 12)},
        {"/static/page.unknownext", "text/html; charset=utf-8", "<html><body>x</body></html>"},
        {"/static/blob", "application/octet-stream", std::string("\x00\x01\x02\x03", 4)},
        {"/static/%3Cb%3E.txt", "text/plain; charset=utf-8", "bold"},
        {"/static/in-link.css", "text/css; charset=utf-8", "body{}"},
        {"/static/site/", "text/html; charset=utf-8", "<p>index</p>"},
    };
    THttpClient c("127.0.0.1", port);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        THttpResponse r = c.Get(tc.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Type"), tc.type);
        // Content-Length must equal the exact byte count, including the binary bytes of img.png
        // and blob.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(tc.body.size()));
        EXPECT_TRUE(r.Header("Last-Modified").has_value());
        EXPECT_EQ(r.body, tc.body);
    }
}

TEST_F(StaticFilesTest, DirectoriesAreListedOrRedirected) {
    // The listing escapes each name twice, percent-encoded in href and as HTML entities in the
    // text, so no raw <b> appears; directories get a trailing slash.
    THttpResponse list = Get("/static/");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(list.body.find("<pre>\n"), std::string::npos);
    EXPECT_NE(list.body.find("<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n"), std::string::npos)
        << list.body;
    EXPECT_NE(list.body.find("<a href=\"a%26b%20c.txt\">a&amp;b c.txt</a>\n"), std::string::npos);
    EXPECT_NE(list.body.find("<a href=\"css/\">css/</a>\n"), std::string::npos);
    EXPECT_EQ(list.body.find("<b>"), std::string::npos);

    // A directory named without its trailing slash is redirected by a relative Location that keeps
    // the query.
    THttpResponse redirect = Get("/static/css?v=2");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.Header("Location"), "css/?v=2");

    // The target is escaped, so a directory name cannot make it point to another host.
    THttpResponse odd = Get("/static/%5C%5Cevil.com");
    EXPECT_EQ(odd.status, 301);
    EXPECT_EQ(odd.Header("Location"), "%5C%5Cevil.com/");

    // A file requested with a trailing slash is redirected back to the file by the relative path
    // ../site.css.
    THttpResponse fileSlash = Get("/static/css/site.css/");
    EXPECT_EQ(fileSlash.status, 301);
    EXPECT_EQ(fileSlash.Header("Location"), "../site.css");
}

TEST_F(StaticFilesTest, NothingOutsideTheFolderIsReachable) {
    struct TCase {
        std::string target;
        int status;
        std::string body;
    };
    // Dot-dot segments, whether raw, percent-encoded or hidden behind encoded slashes, and an
    // encoded zero byte answer 400. Links resolving outside the folder answer 404 as if the file
    // did not exist.
    const std::vector<TCase> cases = {
        {"/static/missing.css", 404, "404 page not found"},
        {"/static/../secret.txt", 400, "invalid URL path"},
        {"/static/css/../../secret.txt", 400, "invalid URL path"},
        {"/static/%2e%2e/secret.txt", 400, "invalid URL path"},
        {"/static/css%2f..%2f..%2fsecret.txt", 400, "invalid URL path"},
        {"/static/a%00b", 400, "invalid URL path"},
        {"/static/out-link.txt", 404, "404 page not found"},
        {"/static/out-dir/secret.txt", 404, "404 page not found"},
        {"/static/out-dir/", 404, "404 page not found"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        expectErrorAnswer(Get(tc.target), tc.status, tc.body);
    }
}

}  // namespace
