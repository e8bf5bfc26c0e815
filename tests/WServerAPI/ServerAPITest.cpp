/*
 * Runs the real server handler on a loopback port and checks its HTTP API with a small client: the
 * Home cards, Explorer listings and refusals, Download and its refusals, and endpoints that answer
 * with an empty body. SetUp builds a temporary tree with trusted directories, a file outside them
 * and minimal templates that print every context field as a tab-separated line. It also sets up
 * the config and a logger writing into that tree. Each test calls start() before any request, and
 * it drains captured stdout with stdoutSoFar(). parsePage turns rendered pages back into values,
 * and errorLog, logged and servedStatus read the JSON log to check what the server recorded.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HServerTools/ServerTools.hpp"
#include "WConfigLoader/ConfigLoader.hpp"
#include "WLogger/Logger.hpp"
#include "WServerHandler/ServerHandler.hpp"
#include "support/HttpClient.hpp"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using TestSupport::THttpClient;
using TestSupport::THttpResponse;

void writeFile(const fs::path& p, std::string_view content) {
    // Parents are created so a test can write a file deep in a tree with one call, and trunc
    // replaces any earlier content.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void setTime(const fs::path& p, time_t t) {
    // Access and modification times are both set. AT_SYMLINK_NOFOLLOW stamps a link itself, which
    // is what the listing reports for links.
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives the listing's date form in local time, day-month-year then hours and minutes, for example
// "02-05-2024 10:11".
std::string localTime(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d-%m-%Y %H:%M", &tm);
    return buf;
}

// Undoes the HTML escaping of inserted values.
std::string unescapeHTML(std::string_view s) {
    static const std::map<std::string, std::string> named = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An '&' counts as an entity only when a ';' follows within 8 characters; anything else is
        // copied as it is.
        size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
        if (semi == std::string_view::npos || semi - i > 8) {
            out.push_back(s[i]);
            continue;
        }
        std::string ent(s.substr(i + 1, semi - i - 1));
        // A numeric entity is decimal, as in "&#39;", or hex, as in "&#x27;", and becomes a single
        // char.
        if (!ent.empty() && ent[0] == '#') {
            out.push_back(static_cast<char>(ent[1] == 'x' ? std::stoi(ent.substr(2), nullptr, 16)
                                                          : std::stoi(ent.substr(1))));
        } else if (auto it = named.find(ent); it != named.end()) {
            out += it->second;
        } else {
            // An unknown name keeps its '&' and goes on character by character, so the rest of the
            // text is copied too.
            out.push_back(s[i]);
            continue;
        }
        // Skips past the ';', since the loop's increment then moves beyond it.
        i = semi;
    }
    return out;
}

// What the test templates print of a p_THTMLContext, one field per tab-separated column.
struct TPage {
    std::string base, returnButton, containFile;
    std::vector<std::vector<std::string>> heads, items;
};

// Only lines whose first column is BASE, RET, CONTAINFILE, HEAD or ITEM are kept; the "<div>"
// wrapper lines are ignored.
TPage parsePage(const std::string& body) {
    TPage p;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream l(line);
        std::string col;
        while (std::getline(l, col, '\t')) cols.push_back(unescapeHTML(col));
        // getline drops an empty last column, so it is added back; "RET\t" then gives {"RET", ""},
        // and cols.at(1) still works.
        if (line.ends_with('\t')) cols.emplace_back();
        if (cols.empty()) continue;
        if (cols[0] == "BASE") p.base = cols.at(1);
        if (cols[0] == "RET") p.returnButton = cols.at(1);
        if (cols[0] == "CONTAINFILE") p.containFile = cols.at(1);
        if (cols[0] == "HEAD") p.heads.emplace_back(cols.begin() + 1, cols.end());
        if (cols[0] == "ITEM") p.items.emplace_back(cols.begin() + 1, cols.end());
    }
    return p;
}

// Column indexes of an ITEM row, in the order the body template prints them.
enum EItem { Name, ModificationTime, Size, BodyResponse, FilePath, DirID, IsDir, IsLast };

// Builds the Explorer request body, which is also the exact text the server puts in BodyResponse
// for each crumb and item.
std::string nav(std::string_view path, std::string_view dirID) {
    return R"({"Path":")" + std::string(path) + R"(","DirID":")" + std::string(dirID) + "\"}";
}

class ServerAPITest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.Path();
        writeTemplates();
        // "dataX" shares its name prefix with the trusted "data" directory, and "outside" holds
        // the target of escape attempts.
        fs::create_directories(root / "data/2024");
        fs::create_directories(root / "dataX");
        fs::create_directories(root / "outside");
        writeFile(root / "outside/secret", "secret\n");
        // 1536 bytes is the size shown as "1.50 Kb".
        writeFile(root / "single.txt", std::string(1536, 'x'));

        config.ServerSettings.IPAddress = "127.0.0.1";
        // Port "0" lets the system choose a port; start() reads the port actually bound.
        config.ServerSettings.Port = "0";
        config.ServerSettings.StaticFolderPath = (root / "static").string();
        // The public path "/rec" prefixes what basePath prints, which the BASE line checks.
        config.ServerSettings.PublicPath = "/rec";
        config.CollectionEngine.OutputDir = (root / "out").string();
        // Each key is the DirID that requests name. "logs" does not exist yet, and "single" is a
        // regular file rather than a directory.
        config.TrustedDirs["data"] = {(root / "data").string(), "Data"};
        config.TrustedDirs["logs"] = {(root / "logs").string(), "Logs"};
        config.TrustedDirs["single"] = {(root / "single.txt").string(), "Single"};

        logPath = root / "quorvane.log";
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The console copy goes to /dev/null, and verbose -1 keeps records at every level in the
        // log file.
        logger = WLogger::NewLogger(logPath.string(), 10, 1, 1, devNull);
        logger.InitLogger(-1);
    }
    void TearDown() override {
        // The server goes first, while the logger's descriptor is still open. The public path is
        // then reset, so "/rec" does not reach the next test.
        server.reset();
        if (devNull >= 0) ::close(devNull);
        HServerTools::SetPublicPath("");
    }

    void writeTemplates() {
        // NavCard prints the three single lines and pulls in the HEAD and ITEM templates, which
        // print one line per breadcrumb and per entry.
        const fs::path api = root / "static/ApiEndpoint";
        writeFile(api / "NavCard.html",
                  "{{define \"NavCard\"}}<div>\nBASE\t{{basePath \"/static/x.css\"}}\n"
                  "RET\t{{.ReturnButton}}\nCONTAINFILE\t{{.ContainFile}}\n"
                  "{{template \"HeadTree\" .}}{{template \"Body\" .}}</div>\n{{end}}");
        writeFile(api / "HeadTreeFiles.html",
                  "{{define \"HeadTree\"}}{{range .HeadTrees}}HEAD\t{{.Name}}\t{{.BodyResponse}}"
                  "\t{{.IsLast}}\n{{end}}{{end}}");
        writeFile(api / "BodyFiles.html",
                  "{{define \"Body\"}}{{range .BodyFiles}}ITEM\t{{.Name}}\t{{.ModificationTime}}"
                  "\t{{.Size}}\t{{.BodyResponse}}\t{{.FilePath}}\t{{.DirID}}\t{{.IsDir}}"
                  "\t{{.IsLast}}\n{{end}}{{end}}");
    }

    void start() {
        server.emplace(WServerHandler::NewServerHandler(config, logger));
        ::testing::internal::CaptureStdout();  // the banner and refusal lines
        auto p = server->Start();
        ASSERT_TRUE(p.ok()) << p.error().Error();
        port = p.value();
    }
    std::string stdoutSoFar() { return ::testing::internal::GetCapturedStdout(); }

    THttpResponse get(const std::string& target) {
        THttpClient c("127.0.0.1", port);
        return c.Get(target);
    }
    THttpResponse explore(const std::string& body, const TestSupport::THeaders& headers = {
                                                       {"Content-Type", "application/json"}}) {
        THttpClient c("127.0.0.1", port);
        return c.Request("POST", "/api/v1/Explorer", headers, body);
    }
    THttpResponse download(const std::string& query) { return get("/api/v1/Download?" + query); }

    // Messages of the Error records of the log.
    std::vector<std::string> errorLog() {
        std::vector<std::string> out;
        std::ifstream f(logPath);
        std::string line;
        while (std::getline(f, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) continue;
            if (j.value("level", "") == "error") out.push_back(j.value("msg", ""));
        }
        return out;
    }
    // The status of the access record of a path, polled for at most five seconds; -1 if none.
    int servedStatus(const std::string& path) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::ifstream f(logPath);
            std::string line;
            while (std::getline(f, line)) {
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_object() && j.value("msg", "") == "Served" && j.value("path", "") == path)
                    return j.value("status", -1);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Polls the log for an Error record with that message, for at most five seconds.
    bool logged(const std::string& msg) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto errs = errorLog();
            if (std::find(errs.begin(), errs.end(), msg) != errs.end()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Refusals are plain-text bodies: the message followed by a line feed.
    void expectError(const THttpResponse& r, int status, const std::string& text) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, text + "\n");
        EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
    }

    struct TTemp {
        TTemp() {
            std::string t = (fs::temp_directory_path() / "serverapi-XXXXXX").string();
            // mkdtemp fills in the XXXXXX in place, in the string's own buffer.
            path = ::mkdtemp(t.data());
        }
        ~TTemp() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
        const fs::path& Path() const { return path; }
        fs::path path;
    } tmp;
    fs::path root;
    WConfigLoader::TConfigLoader config;
    fs::path logPath;
    int devNull = -1;
    WLogger::TLogger logger;
    std::optional<WServerHandler::TServerHandler> server;
    uint16_t port = 0;
};

TEST_F(ServerAPITest, HomeListsOneCardPerTrustedDirectory) {
    start();
    THttpResponse r = get("/api/v1/Home");
    stdoutSoFar();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
    // Listing Home creates the missing "logs" trusted directory.
    EXPECT_TRUE(fs::is_directory(root / "logs")) << "a missing trusted directory is created";

    TPage p = parsePage(r.body);
    EXPECT_EQ(p.base, "/rec/static/x.css");
    EXPECT_EQ(p.returnButton, "");
    EXPECT_EQ(p.containFile, "true") << "the Single card is a regular file";
    ASSERT_EQ(p.heads.size(), 1u);
    // On Home, the only breadcrumb is "Home", with an empty BodyResponse, and it is the last one.
    EXPECT_EQ(p.heads[0], (std::vector<std::string>{"Home", "", "true"}));

    ASSERT_EQ(p.items.size(), 3u);
    std::map<std::string, std::vector<std::string>> byName;
    int lasts = 0;
    for (auto& item : p.items) {
        ASSERT_EQ(item.size(), 8u);
        // Exactly one item is marked last, and it must be the final one listed.
        lasts += item[IsLast] == "true";
        byName[item[Name]] = item;
    }
    EXPECT_EQ(lasts, 1);
    EXPECT_EQ(p.items.back()[IsLast], "true");
    const auto& data = byName.at("Data");
    EXPECT_EQ(data[BodyResponse], nav("/Home/Data/", "data"));
    EXPECT_EQ(data[FilePath], "/Home/Data/data");
    EXPECT_EQ(data[DirID], "data");
    EXPECT_EQ(data[IsDir], "true");
    const auto& single = byName.at("Single");
    EXPECT_EQ(single[IsDir], "false");
    EXPECT_EQ(single[Size], "1.50 Kb");
    EXPECT_EQ(single[FilePath], "/Home/Single/single.txt");
    struct stat st {};
    ASSERT_EQ(::stat((root / "single.txt").c_str(), &st), 0);
    EXPECT_EQ(single[ModificationTime], localTime(st.st_mtime));

    // "/Home/" is the cards view whatever DirID holds.
    TPage again = parsePage(explore(nav("/Home/", "whatever")).body);
    EXPECT_EQ(again.items.size(), 3u);
    EXPECT_EQ(again.heads, p.heads);
}

TEST_F(ServerAPITest, ExplorerListsNewestFirstWithBreadcrumb) {
    const fs::path dir = root / "data/2024";
    writeFile(dir / "old.jsonl", std::string(999, 'o'));
    writeFile(dir / "new.jsonl", "n\n");
    fs::create_directories(dir / "sub");
    fs::create_symlink(root / "outside", dir / "link");
    // The times run new.jsonl, link, sub, old.jsonl from newest to oldest, unlike the alphabetical
    // order, so the expected order shows sorting by modification time.
    setTime(dir / "old.jsonl", 1600000000);
    setTime(dir / "sub", 1700000000);
    setTime(dir / "link", 1750000000);
    setTime(dir / "new.jsonl", 1800000000);
    start();

    THttpResponse r = explore(nav("/Home/Data/2024/", "data"));
    stdoutSoFar();
    ASSERT_EQ(r.status, 200) << r.body;
    TPage p = parsePage(r.body);

    ASSERT_EQ(p.heads.size(), 3u);
    // Each breadcrumb navigates to its own path prefix, and only the last one is marked.
    EXPECT_EQ(p.heads[0], (std::vector<std::string>{"Home", nav("/Home/", "data"), "false"}));
    EXPECT_EQ(p.heads[1], (std::vector<std::string>{"Data", nav("/Home/Data/", "data"), "false"}));
    EXPECT_EQ(p.heads[2],
              (std::vector<std::string>{"2024", nav("/Home/Data/2024/", "data"), "true"}));
    EXPECT_EQ(p.returnButton, nav("/Home/Data/", "data"));
    EXPECT_EQ(p.containFile, "true");

    ASSERT_EQ(p.items.size(), 4u);
    std::vector<std::string> names;
    for (auto& item : p.items) names.push_back(item[Name]);
    EXPECT_EQ(names, (std::vector<std::string>{"new.jsonl", "link", "sub", "old.jsonl"}));
    for (size_t i = 0; i < p.items.size(); ++i) {
        EXPECT_EQ(p.items[i][IsLast], i + 1 == p.items.size() ? "true" : "false");
        EXPECT_EQ(p.items[i][DirID], "data");
        EXPECT_EQ(p.items[i][FilePath], "/Home/Data/2024/" + names[i]);
        EXPECT_EQ(p.items[i][BodyResponse], nav("/Home/Data/2024/" + names[i] + "/", "data"));
    }
    const auto& link = p.items[1];
    // The link to "outside" is not followed: it is listed as a non-directory with its own lstat
    // size and time.
    EXPECT_EQ(link[IsDir], "false") << "a link is listed as itself";
    struct stat lst {};
    ASSERT_EQ(::lstat((dir / "link").c_str(), &lst), 0);
    EXPECT_EQ(link[Size], HServerTools::FormatSizeFile(lst.st_size));
    EXPECT_EQ(link[ModificationTime], localTime(1750000000));
    EXPECT_EQ(p.items[2][IsDir], "true");
    EXPECT_EQ(p.items[3][Size], "999 Bytes");
    EXPECT_EQ(p.items[3][ModificationTime], localTime(1600000000));

    // Without the final slash the items' paths run the name on directly.
    TPage bare = parsePage(explore(nav("/Home/Data/2024", "data")).body);
    ASSERT_EQ(bare.items.size(), 4u);
    EXPECT_EQ(bare.items[0][FilePath], "/Home/Data/2024new.jsonl");
}

TEST_F(ServerAPITest, ExplorerContainFileAndEmptyDirectories) {
    fs::create_directories(root / "data/empty");
    fs::create_directories(root / "data/onlydirs/a");
    start();
    TPage empty = parsePage(explore(nav("/Home/Data/empty/", "data")).body);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.containFile, "false");
    // Lower-case "path" and "dirid" keys are accepted as well.
    TPage dirs = parsePage(explore(R"({"path":"/Home/Data/onlydirs/","dirid":"data"})").body);
    ASSERT_EQ(dirs.items.size(), 1u) << "keys in lower case are accepted";
    EXPECT_EQ(dirs.containFile, "false");
    stdoutSoFar();
}

TEST_F(ServerAPITest, ExplorerRefusals) {
    writeFile(root / "data/2024/a.txt", "a");
    start();
    // A path that does not match its DirID's entry is refused with this text followed by the path.
    // Escapes, prefix siblings and missing paths get the generic unsafe text.
    const std::string notCorrect = "dir entry submited is not correct :";
    const std::string unsafe = "unsafe or invalid path specified";
    struct {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {nav("", "data"), 500, notCorrect},
        {nav("/Home/Logs/", "data"), 500, notCorrect + "/Home/Logs/"},
        {nav("/Home/Data/", "nope"), 500, notCorrect + "/Home/Data/"},
        {nav("/Home/Data/", ""), 500, notCorrect + "/Home/Data/"},
        {nav("/Home/Data/../../", "data"), 500, unsafe},
        {nav("/Home/DataX/", "data"), 500, unsafe},
        {nav("/Home/Data/missing/", "data"), 500, unsafe},
        {R"({"Path":"/Home/Data/","DirID":"data","Foo":"x"})", 400,
         R"(Request body contains unknown field "Foo")"},
        {"", 400, "Request body must not be empty"},
        {R"({"Path":"/Home/Data/"} {})", 400,
         "Request body must only contain a single JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        expectError(explore(c.body), c.status, c.text);
        // Every refusal must also appear in the log as an error record with the same text.
        EXPECT_TRUE(logged(c.text));
    }
    // Any Content-Type other than application/json is refused with 415, even for a valid body.
    expectError(explore(nav("/Home/Data/", "data"),
                        {{"Content-Type", "application/x-www-form-urlencoded"}}),
                415, "Content-Type header is not an application/json");

    // A regular file given with a final slash cannot be listed and yields 500.
    THttpResponse file = explore(nav("/Home/Data/2024/a.txt/", "data"));
    EXPECT_EQ(file.status, 500);
    EXPECT_THAT(file.body, HasSubstr("not a directory"));

    std::string out = stdoutSoFar();
    // Path refusals also print their cause on stdout.
    EXPECT_THAT(out, HasSubstr("Error path is outside of trusted root\n"));
    EXPECT_THAT(out, HasSubstr("Error lstat " + (root / "data/missing").string() +
                               ": no such file or directory\n"));
}

TEST_F(ServerAPITest, ExplorerWithoutTemplatesAnswers500) {
    fs::remove_all(root / "static/ApiEndpoint");
    start();
    THttpResponse r = get("/api/v1/Home");
    stdoutSoFar();
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(r.body, HasSubstr("NavCard.html"));
    ASSERT_FALSE(r.body.empty());
    // The logged message is the response body without its final line feed, and it is the only
    // error record.
    EXPECT_TRUE(logged(r.body.substr(0, r.body.size() - 1)));
    EXPECT_EQ(errorLog().size(), 1u);
}

TEST_F(ServerAPITest, DownloadSendsTheFileAsAnAttachment) {
    const fs::path d = root / "data/2024";
    const std::string text(100, 't');
    const std::string png =
        std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(40, '\1');
    const std::string pdf = "%PDF-1.7\n%binary\xE2\xE3\n";
    std::string big;
    // A 300000-byte non-text pattern, large enough that the body arrives in several reads.
    for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>(i * 7 % 251));
    writeFile(d / "data 1.jsonl", text);
    writeFile(d / "image.png", png);
    writeFile(d / "doc.pdf", pdf);
    writeFile(d / "blob.bin", big);
    writeFile(d / "empty", "");
    start();

    struct {
        std::string query, name, type;
        const std::string* content;
    } cases[] = {
        {"File=/Home/Data/2024/data%201.jsonl&DirID=data", "data 1.jsonl",
         "text/plain; charset=utf-8", &text},
        {"DirID=data&File=/Home/Data/2024/data+1.jsonl", "data 1.jsonl",
         "text/plain; charset=utf-8", &text},
        {"File=/Home/Data/2024/image.png&DirID=data", "image.png", "image/png", &png},
        {"File=/Home/Data/2024/doc.pdf&DirID=data", "doc.pdf", "application/pdf", &pdf},
        {"File=/Home/Data/2024/blob.bin&DirID=data", "blob.bin", "application/octet-stream", &big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        THttpResponse r = download(c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type);
        EXPECT_EQ(r.Header("Content-Disposition").value_or(""), "attachment; filename=" + c.name);
        // Content-Length must equal the file size exactly, including for binary content.
        EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(c.content->size()));
        EXPECT_FALSE(r.truncated);
        EXPECT_TRUE(r.body == *c.content);
    }
    // An empty file is still served with 200, length 0 and a plain-text type.
    THttpResponse empty = download("File=/Home/Data/2024/empty&DirID=data");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("Content-Length").value_or(""), "0");
    EXPECT_EQ(empty.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(empty.body, "");
    stdoutSoFar();
}

TEST_F(ServerAPITest, DownloadRefusals) {
    writeFile(root / "data/2024/a.txt", "a");
    // The link lies inside a trusted directory but points outside it, and it must be refused like
    // "..".
    fs::create_symlink(root / "outside/secret", root / "data/2024/escape");
    start();
    const std::string unsafe = "unsafe or invalid path specified";
    struct {
        std::string query, text, log;
    } cases[] = {
        {"File=/Home/Data/2024/a.txt", "some values have not been submited/Home/Data/2024/a.txt",
         "Il manque des valeurs sur une ou plusieurs clés !/Home/Data/2024/a.txt"},
        {"DirID=data", "some values have not been submited",
         "Il manque des valeurs sur une ou plusieurs clés !"},
        {"File=/Home/Data/2024/a.txt&DirID=nope",
         "dir entry submited is not correct :/Home/Data/2024/a.txt", ""},
        {"File=/Home/Logs/x&DirID=data", "dir entry submited is not correct :/Home/Logs/x", ""},
        {"File=/Home/Data/../../outside/secret&DirID=data", unsafe, ""},
        {"File=/Home/Data/2024/escape&DirID=data", unsafe, ""},
        {"File=/Home/Data/2024/missing&DirID=data", unsafe, ""},
        {"File=/Home/Data/2024&DirID=data", "the file requested is a directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        THttpResponse r = download(c.query);
        expectError(r, 500, c.text);
        EXPECT_FALSE(r.Header("Content-Disposition").has_value());
        // An empty log entry means the log message equals the response text.
        EXPECT_TRUE(logged(c.log.empty() ? c.text : c.log));
    }
    stdoutSoFar();
}

// Reads from a socket until cond holds on what arrived, or the deadline passes.
bool recvUntil(int fd, std::string& got, const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return cond();
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST_F(ServerAPITest, DownloadOfAGrowingFileSendsTheAnnouncedLength) {
    const fs::path file = root / "data/2024/part_1.jsonl";
    // An 8 MiB file and a 4096-byte receive buffer keep the server sending while the file grows.
    const size_t size = 8 << 20;
    writeFile(file, std::string(size, 'a'));
    start();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET /api/v1/Download?File=/Home/Data/2024/part_1.jsonl&DirID=data HTTP/1.1\r\n"
        "Host: test\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

    std::string got;
    ASSERT_TRUE(recvUntil(fd, got, [&] { return got.find("\r\n\r\n") != std::string::npos; }));
    // The size has been taken once the headers are out; what is appended now is not sent.
    std::ofstream(file, std::ios::app | std::ios::binary) << std::string(1 << 20, 'b');
    // headEnd indexes the first body byte, just past the blank line that ends the headers.
    const size_t headEnd = got.find("\r\n\r\n") + 4;
    EXPECT_THAT(got.substr(0, headEnd), HasSubstr("Content-Length: " + std::to_string(size)));
    // Reads until exactly the announced number of body bytes has arrived.
    ASSERT_TRUE(recvUntil(fd, got, [&] { return got.size() >= headEnd + size; }));
    // Whatever follows the announced body must be the answer to the next request (or nothing,
    // if the server closed the connection), never the appended bytes.
    const std::string next = "GET /api/v1/compressionjobs/job/1 HTTP/1.1\r\nHost: test\r\n\r\n";
    ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
    recvUntil(fd, got, [&] { return got.find("\r\n\r\n", headEnd + size) != std::string::npos; });
    ::close(fd);
    // A 'b' anywhere after the headers would mean the appended bytes were sent.
    EXPECT_EQ(got.find('b', headEnd), std::string::npos);
    const std::string after = got.substr(headEnd + size);
    EXPECT_TRUE(after.empty() || after.starts_with("HTTP/1.1 ")) << after.substr(0, 40);
    stdoutSoFar();
}

TEST_F(ServerAPITest, AcceptedEndpointsAnswerEmpty) {
    start();
    THttpClient c("127.0.0.1", port);
    // These endpoints accept the form and answer 200 with an empty body.
    THttpResponse downloads =
        c.Request("POST", "/api/v1/Downloads",
                  {{"Content-Type", "application/x-www-form-urlencoded"}}, "files=a&files=b");
    EXPECT_EQ(downloads.status, 200);
    EXPECT_EQ(downloads.body, "");
    THttpResponse startJob =
        c.Request("POST", "/api/v1/compressionjobs/start",
                  {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%zz");
    EXPECT_EQ(startJob.status, 200) << "a faulty form is ignored";
    EXPECT_EQ(startJob.body, "");
    THttpResponse job = c.Get("/api/v1/compressionjobs/job/7/");
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.body, "");
    // The handler writes no status, so the access record shows 0 even though the client saw 200.
    EXPECT_EQ(servedStatus("/api/v1/compressionjobs/job/7/"), 0) << "the handler writes nothing";

    THttpClient c2("127.0.0.1", port);
    // A bad escape in the URL query, unlike one in the form body, yields 500 with an empty message
    // and is logged.
    THttpResponse bad = c2.Request("POST", "/api/v1/Downloads?x=%zz",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b");
    expectError(bad, 500, "");
    EXPECT_TRUE(logged("invalid URL escape \"%zz\""));

    THttpClient c3("127.0.0.1", port);
    THttpResponse large = c3.Request("POST", "/api/v1/Downloads",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     std::string(10485761, 'a'));
    expectError(large, 500, "");
    EXPECT_TRUE(logged("http: POST too large"));
    stdoutSoFar();
}

}  // namespace
