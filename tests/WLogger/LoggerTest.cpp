/*
 * Exercises the logger end to end through what it writes. Each test builds a TLogger inside a
 * fresh temporary directory, with the console copy going to a file, and logs some records. It then
 * reads back the JSON-lines log file, the tab-separated console text, the rotated files or the
 * captured standard error, and checks them. Small helpers match digit shapes for time stamps and
 * rotated names, split text into lines, tab columns and JSON keys, and poll for effects that may
 * arrive late, such as pruning. Two scoped helpers redirect standard error or override TZ, and
 * each restores the earlier state when destroyed.
 */
#include "WLogger/Logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using WLogger::ELevel;
using WLogger::TLogger;
using json = nlohmann::ordered_json;

// Shape matching without std::regex (which trips GCC 12 warnings under the sanitizers): in the
// shape, '9' stands for any digit and every other character for itself.
bool matchesShape(std::string_view s, std::string_view shape) {
    // A shape is an exact-length template, so a length mismatch fails at once, and the loop below
    // can then index both strings safely.
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '9' in the shape accepts only '0' to '9'; any other shape character must appear
        // literally. For example, "2024-05" matches "9999-99", while "2024/05" fails at the '/'.
        if (shape[i] == '9' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// Length of the local time stamp at the start of s ("2024-05-02T10:11:12.345+0200" or with a
// final Z), 0 when there is none.
size_t timeStampLen(std::string_view s) {
    // At least 24 characters are needed: 23 for the date, time and milliseconds, plus one for 'Z'
    // or the offset sign.
    if (s.size() < 24 || !matchesShape(s.substr(0, 23), "9999-99-99T99:99:99.999")) return 0;
    if (s[23] == 'Z') return 24;
    // The offset form is a sign and four digits, 28 characters in all, as in "+0200". A sign
    // followed by anything else yields 0.
    if (s.size() >= 28 && (s[23] == '+' || s[23] == '-') && matchesShape(s.substr(24, 4), "9999"))
        return 28;
    return 0;
}
bool isTimeStamp(std::string_view s) {
    // The whole string must be the stamp, so trailing text is rejected; an empty string is
    // rejected before any indexing.
    return !s.empty() && timeStampLen(s) == s.size();
}

bool isRotatedName(std::string_view name) {
    // The name is fixed-width: "app-", a date, a time with '-' in place of ':', milliseconds and
    // ".log". A name such as "app-notastamp.log" is therefore not counted as rotated.
    return matchesShape(name, "app-9999-99-99T99-99-99.999.log");
}

std::string readFile(const fs::path& p) {
    // Binary mode returns bytes unchanged, which the escaping and size tests compare exactly.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline strips each '\n' and adds no empty line after a final one, so "a\nb\n" gives two
    // lines and empty text gives none.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Each tab closes one part and whatever follows the last tab becomes the final part. So "a\tb"
    // gives {"a","b"}, "a\t" gives {"a",""}, and a line with no tab gives one part.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        parts.push_back(line.substr(start, tab - start));
    }
    parts.push_back(line.substr(start));
    return parts;
}

std::vector<std::string> keysOf(const json& j) {
    std::vector<std::string> keys;
    // ordered_json keeps the order in which keys were parsed, so this returns the logger's own key
    // order, which several tests compare exactly.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

template <class Pred>
bool waitUntil(Pred pred) {
    // The condition is polled every 10 ms for up to 10 seconds. One last check after the deadline
    // counts a condition that became true during the final sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Standard error goes to a file for the life of the object.
class TStderrCapture {
  public:
    explicit TStderrCapture(fs::path path) : path_(std::move(path)) {
        // Anything already buffered for stderr is flushed first, so that it reaches the real
        // stream and not the capture file.
        std::fflush(stderr);
        // The original descriptor is kept for the destructor, which puts it back on fd 2.
        saved_ = ::dup(STDERR_FILENO);
        // O_TRUNC makes each capture start empty, even when a test reuses the same path for every
        // case.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~TStderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // The file is reread by path, so this sees everything written to fd 2 up to this call.
    std::vector<std::string> Lines() const { return splitLines(readFile(path_)); }

  private:
    fs::path path_;
    int saved_;
};

// Sets TZ for the life of the object.
class TZoneOverride {
  public:
    explicit TZoneOverride(const char* tz) {
        // old_ stays empty when TZ was unset, and the destructor then unsets TZ instead of setting
        // it to some value.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TZoneOverride() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Each test gets its own temporary directory holding app.log and console.txt. Every logger made in
// one test shares the console descriptor, so console lines accumulate across that test's cases.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With umask 022, the 0755 directory permissions and 0600 file permissions checked in the
        // rotation test do not depend on the environment.
        oldUmask_ = ::umask(022);
        // mkdtemp rewrites the XXXXXX in place, hence a writable array.
        char tmpl[] = "/tmp/quorvane-logger-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        consoleFd_ = ::open((dir_ / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(consoleFd_, 0);
    }
    void TearDown() override {
        ::close(consoleFd_);
        fs::remove_all(dir_);
        ::umask(oldUmask_);
    }

    // The NewLogger arguments are the file, split size, backup count, age limit and console
    // descriptor, and InitLogger then sets the verbosity. The tests treat split 1 as a
    // 1048576-byte limit on the file.
    TLogger make(int64_t verbose, const fs::path& file, int64_t split = 0, int64_t backups = 0,
                 int64_t age = 0) {
        TLogger log = WLogger::NewLogger(file.string(), split, backups, age, consoleFd_);
        log.InitLogger(verbose);
        return log;
    }
    TLogger make(int64_t verbose) { return make(verbose, logPath()); }

    fs::path logPath() const { return dir_ / "app.log"; }
    std::vector<std::string> fileLines() const { return splitLines(readFile(logPath())); }
    std::string consoleText() const { return readFile(dir_ / "console.txt"); }
    std::vector<std::string> consoleLines() const { return splitLines(consoleText()); }
    // The stamp in rotated names is fixed-width, so a plain path sort puts these files oldest
    // first.
    std::vector<fs::path> rotatedFiles() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (isRotatedName(e.path().filename().string())) {
                out.push_back(e.path());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    int consoleFd_ = -1;
    mode_t oldUmask_ = 0;
};

TEST_F(LoggerTest, InfoRecordOnBothOutputs) {
    TLogger log = make(0);
    // __LINE__ + 1 is the line of the Info call below, which the caller field must name rather
    // than any line inside the logger.
    const int line = __LINE__ + 1;
    log.Info("Config File has been read.");
    const std::string caller = "WLogger/LoggerTest.cpp:" + std::to_string(line);

    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    json j = json::parse(lines[0]);
    // The four base keys always come in this order; only error records add "stacktrace".
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
    EXPECT_EQ(j["level"], "info");
    EXPECT_TRUE(isTimeStamp(j["ts"].get<std::string>())) << j["ts"];
    EXPECT_EQ(j["caller"], caller);
    EXPECT_EQ(j["msg"], "Config File has been read.");

    auto console = consoleLines();
    ASSERT_EQ(console.size(), 1u);
    // The console line carries the same four values, separated by tabs, with the identical ts text
    // as the file record.
    EXPECT_EQ(splitTabs(console[0]),
              (std::vector<std::string>{j["ts"], "info", caller, "Config File has been read."}));
}

TEST_F(LoggerTest, ErrorRecordCarriesStackTraceFromCaller) {
    TLogger log = make(0);
    const int line = __LINE__ + 1;
    log.Error("disk gone");

    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    json j = json::parse(lines[0]);
    // Error records carry a fifth key, "stacktrace", after the base keys.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace"}));
    EXPECT_EQ(j["level"], "error");
    const std::string stack = j["stacktrace"];
    auto frames = splitLines(stack);
    ASSERT_GE(frames.size(), 2u);
    // The trace is a run of pairs: a function line, then a tab-indented "file:line" line, so its
    // line count is always even.
    ASSERT_EQ(frames.size() % 2, 0u) << stack;
    // The first frame is this test's own code, not the logger's.
    EXPECT_FALSE(frames[0].starts_with("\t"));
    EXPECT_TRUE(frames[1].ends_with("tests/WLogger/LoggerTest.cpp:" + std::to_string(line)))
        << stack;
    for (size_t i = 0; i < frames.size(); i += 2) {
        EXPECT_FALSE(frames[i].starts_with("\t")) << frames[i];
        // For a location line, the last non-digit character must be the colon, so the line ends in
        // ":" followed by digits.
        EXPECT_TRUE(frames[i + 1].starts_with("\t") &&
                    frames[i + 1].find_last_not_of("0123456789") == frames[i + 1].rfind(':'))
            << frames[i + 1];
        // No frame may come from the logger's own source; the trace starts at the code that
        // logged.
        EXPECT_EQ(frames[i + 1].find("WLogger/Logger."), std::string::npos) << stack;
    }

    // Console: the tab-separated line, then the same trace, then a line feed.
    const std::string expected = j["ts"].get<std::string>() +
                                 "\terror\tWLogger/LoggerTest.cpp:" + std::to_string(line) +
                                 "\tdisk gone\n" + stack + "\n";
    EXPECT_EQ(consoleText(), expected);
}

TEST_F(LoggerTest, MessageEscapingKeepsOneRecordPerLine) {
    TLogger log = make(0);
    // The message mixes a quote, a backslash, a newline, a tab, a control byte, HTML characters,
    // an invalid byte, a valid multi-byte UTF-8 sequence and a carriage return.
    const std::string msg = "a\"b\\c\nd\te\x01<>&\xff\xc3\xa9\r";
    log.Info(msg);

    const std::string raw = readFile(logPath());
    // The embedded newline and carriage return must be escaped, so the file holds exactly one line
    // feed, the one that ends the record.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);
    EXPECT_NE(raw.find(R"("msg":"a\"b\\c\nd\te\u0001<>&\ufffd)"
                       "\xc3\xa9"
                       R"(\r"})"),
              std::string::npos)
        << raw;
    EXPECT_EQ(json::parse(splitLines(raw)[0])["msg"], "a\"b\\c\nd\te\x01<>&\xef\xbf\xbd\xc3\xa9\r");
    // The console copy is for people and carries the message as it is.
    EXPECT_TRUE(consoleText().ends_with("\t" + msg + "\n"));
}

TEST_F(LoggerTest, LevelFiltering) {
    struct TCase {
        int64_t verbose;
        std::vector<std::string> levels;
    };
    // Verbose -1 enables debug, 0 info, 1 warn and 2 error. Values 3 to 5 enable nothing, and 9,
    // which is out of range, behaves like error.
    const TCase cases[] = {
        {-1, {"debug", "info", "warn", "error"}},
        {0, {"info", "warn", "error"}},
        {1, {"warn", "error"}},
        {2, {"error"}},
        {3, {}},
        {4, {}},
        {5, {}},
        {9, {"error"}},  // out of range counts as error
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.verbose);
        // A separate file for each case keeps its records apart, while all cases share the one
        // console.
        const fs::path file = dir_ / ("level" + std::to_string(c.verbose) + ".log");
        TLogger log = make(c.verbose, file);
        log.Debug("d");
        log.Info("i");
        log.Warn("w");
        log.Error("e");
        std::vector<std::string> seen;
        for (const auto& l : splitLines(readFile(file))) {
            json j = json::parse(l);
            seen.push_back(j["level"]);
            // The stack trace appears exactly on error records, whatever the verbosity.
            EXPECT_EQ(j.contains("stacktrace"), j["level"] == "error");
        }
        EXPECT_EQ(seen, c.levels);
        EXPECT_EQ(log.Enabled(ELevel::Debug), c.verbose == -1);
    }
    // The console obeys the same level: one line per record written above.
    size_t records = 0;
    // The console is shared, so the expected count is the sum of the records over all cases.
    for (const TCase& c : cases) records += c.levels.size();
    size_t consoleRecords = 0;
    for (const auto& l : consoleLines()) {
        auto parts = splitTabs(l);
        // Lines of error stack traces also land on the console, so only lines that are four
        // columns with a time stamp in front are counted.
        if (parts.size() == 4 && isTimeStamp(parts[0])) ++consoleRecords;
    }
    EXPECT_EQ(consoleRecords, records);
}

TEST_F(LoggerTest, UpdateVerboseLevelTakesEffectOnNextRecord) {
    TLogger log = make(2);
    // The copy shares level state with the original: raising verbosity through log lets copy emit
    // the Debug record, while the earlier Info stays hidden at level 2.
    TLogger copy = log;
    copy.Info("hidden");
    log.UpdateVerboseLevel(-1);
    copy.Debug("shown");
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["msg"], "shown");
}

TEST_F(LoggerTest, TimeZoneOffsetForm) {
    struct TCase {
        const char* tz;
        const char* suffix;
    };
    // POSIX TZ offsets are inverted: "<+02>-2" is two hours east, giving "+0200"; "<-0330>3:30"
    // gives "-0330"; and "UTC0" gives "Z".
    const TCase cases[] = {{"UTC0", "Z"}, {"<+02>-2", "+0200"}, {"<-0330>3:30", "-0330"}};
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.tz);
        TZoneOverride zone(c.tz);
        const fs::path file = dir_ / ("tz" + std::to_string(n++) + ".log");
        TLogger log = make(0, file);
        // A fresh thread, so no time text cached under the previous zone is reused.
        std::thread([&] { log.Info("tick"); }).join();
        auto lines = splitLines(readFile(file));
        ASSERT_EQ(lines.size(), 1u);
        const std::string ts = json::parse(lines[0])["ts"];
        EXPECT_TRUE(isTimeStamp(ts)) << ts;
        EXPECT_TRUE(ts.ends_with(c.suffix)) << ts;
    }
}

TEST_F(LoggerTest, FieldsFollowMessageInOrder) {
    TLogger log = make(0);
    // The fields are a string, an integer and a double, and they must follow "msg" in array order.
    const WLogger::TLogField fields[] = {
        {"name", std::string_view("x<y>")}, {"count", int64_t{-3}}, {"ratio", 0.000012}};
    log.Log(ELevel::Warn, "with fields", fields);

    json j = json::parse(fileLines().at(0));
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"level", "ts", "caller", "msg", "name", "count", "ratio"}));
    // In the file, the double is written in plain decimal as 0.000012, not in exponent form, and
    // "<" and ">" stay literal.
    EXPECT_NE(fileLines()[0].find(R"("name":"x<y>","count":-3,"ratio":0.000012})"),
              std::string::npos)
        << fileLines()[0];
    auto parts = splitTabs(consoleLines().at(0));
    ASSERT_EQ(parts.size(), 5u);
    // The console adds the fields as a fifth column, in a spaced JSON form.
    EXPECT_EQ(parts[4], R"({"name": "x<y>", "count": -3, "ratio": 0.000012})");
}

TEST_F(LoggerTest, AccessRecordFields) {
    struct TCase {
        bool withReferer;
        bool withUserAgent;
        std::string_view referer;
        std::string_view userAgent;
        std::vector<std::string> extraKeys;
    };
    // "ref" and "ua" appear only when their flag is set and their value is non-empty. Case 4 has
    // empty values, case 5 has both flags off, and case 6 enables only the user agent.
    const TCase cases[] = {
        {true, true, "http://h/", "curl/8", {"ref", "ua"}},
        {true, true, "", "curl/8", {"ua"}},
        {true, true, "http://h/", "", {"ref"}},
        {true, true, "", "", {}},
        {false, false, "http://h/", "curl/8", {}},
        {false, true, "http://h/", "curl/8", {"ua"}},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(n);
        const fs::path file = dir_ / ("access" + std::to_string(n++) + ".log");
        TLogger log = make(0, file);
        auto access = log.GetMiddlewareLogInstance(c.withReferer, c.withUserAgent);
        ASSERT_TRUE(access.has_value());
        WLogger::TServedRecord r;
        r.proto = "HTTP/1.1";
        r.path = "/static/a b.css";
        r.latSeconds = 0.25;
        r.status = 404;
        r.size = 19;
        r.referer = c.referer;
        r.userAgent = c.userAgent;
        // The caller must be this Served call in the test, not a line inside the middleware.
        const int line = __LINE__ + 1;
        access->Served(r);

        auto lines = splitLines(readFile(file));
        ASSERT_EQ(lines.size(), 1u);
        json j = json::parse(lines[0]);
        // These ten keys always come first, in this order; "reqId" is present even though it was
        // never set.
        std::vector<std::string> keys{"level", "ts",    "caller", "msg",    "proto",
                                      "path",  "reqId", "lat",    "status", "size"};
        keys.insert(keys.end(), c.extraKeys.begin(), c.extraKeys.end());
        EXPECT_EQ(keysOf(j), keys);
        EXPECT_EQ(j["level"], "info");
        EXPECT_EQ(j["caller"], "WLogger/LoggerTest.cpp:" + std::to_string(line));
        EXPECT_EQ(j["msg"], "Served");
        EXPECT_EQ(j["proto"], "HTTP/1.1");
        EXPECT_EQ(j["path"], "/static/a b.css");
        EXPECT_EQ(j["reqId"], "");
        // lat must be written as a floating-point number even when its value is exact.
        EXPECT_TRUE(j["lat"].is_number_float());
        EXPECT_DOUBLE_EQ(j["lat"].get<double>(), 0.25);
        EXPECT_EQ(j["status"], 404);
        EXPECT_EQ(j["size"], 19);
        if (j.contains("ref")) {
            EXPECT_EQ(j["ref"], "http://h/");
        }
        if (j.contains("ua")) {
            EXPECT_EQ(j["ua"], "curl/8");
        }
    }
    // The first console line comes from case 0, which had both extras enabled, so it lists every
    // field.
    auto first = splitTabs(consoleLines().at(0));
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1], "info");
    EXPECT_EQ(first[3], "Served");
    EXPECT_EQ(first[4],
              R"({"proto": "HTTP/1.1", "path": "/static/a b.css", "reqId": "", "lat": 0.25, )"
              R"("status": 404, "size": 19, "ref": "http://h/", "ua": "curl/8"})");
}

TEST_F(LoggerTest, AccessRecordFollowsLevel) {
    TLogger log = make(1);
    auto access = log.GetMiddlewareLogInstance(true, true);
    ASSERT_TRUE(access.has_value());
    // At verbose 1, info-level access records are dropped, and the log file is never created.
    access->Served({});
    EXPECT_FALSE(fs::exists(logPath()));
    // A default-constructed TLogger yields no middleware instance.
    EXPECT_FALSE(TLogger().GetMiddlewareLogInstance(true, true).has_value());
}

TEST_F(LoggerTest, RotationBeforeExceedingSplitSize) {
    TZoneOverride zone("<+05>-5");  // local time differs from UTC by five hours
    const fs::path file = dir_ / "logs" / "sub" / "app.log";
    // Both missing parent directories are created, with mode 0755, and the file with mode 0600.
    TLogger log = make(0, file, /*split=*/1);
    log.Info("first");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(dir_ / "logs").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dir_ / "logs" / "sub").permissions(), fs::perms(0755));
    // A file replacing a rotated one keeps the rotated file's permissions.
    fs::permissions(file, fs::perms(0640));

    // 25 records of about 100 KiB come to roughly 2.5 MiB, which forces at least two rotations at
    // the 1 MiB limit.
    const std::string big(100 * 1024, 'x');
    constexpr int kRecords = 25;
    for (int i = 0; i < kRecords; ++i) log.Info(std::to_string(i) + " " + big);

    std::vector<fs::path> rotated;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (e.path() == file) continue;
        EXPECT_TRUE(isRotatedName(e.path().filename().string())) << e.path();
        rotated.push_back(e.path());
    }
    ASSERT_GE(rotated.size(), 2u);
    int total = 0;
    for (const auto& p : rotated) {
        EXPECT_LE(fs::file_size(p), 1048576u);
        total += static_cast<int>(splitLines(readFile(p)).size());
        // The stamp is UTC: within the hour of the current UTC time.
        const std::string stamp = p.filename().string().substr(4, 19);
        std::tm tm{};
        ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H-%M-%S", &tm), nullptr);
        // timegm reads the stamp as UTC. A stamp in local time would be off by 18000 seconds in
        // the +05 zone and fail this check.
        EXPECT_LT(std::abs(::timegm(&tm) - std::time(nullptr)), 3600) << stamp;
    }
    EXPECT_LE(fs::file_size(file), 1048576u);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    total += static_cast<int>(splitLines(readFile(file)).size());
    // The "first" record is the extra one; none may be lost across rotations.
    EXPECT_EQ(total, kRecords + 1);
}

TEST_F(LoggerTest, RotationBoundaryIsExactSplitSize) {
    TLogger log = make(0, logPath(), /*split=*/1);
    // One call site, so every record has the same length apart from its message.
    auto record = [&](size_t msgLen) { log.Info(std::string(msgLen, 'x')); };
    record(1000);
    // overhead is everything a record adds beyond its message, measured here with a 1000-byte
    // message.
    const size_t overhead = fs::file_size(logPath()) - 1000;
    // This fills the file to exactly 1048576 bytes. With an overhead of 80, say, the file holds
    // 1080 bytes, so the message is 1048576 - 1080 - 80 = 1047416 bytes long.
    record(1048576 - fs::file_size(logPath()) - overhead);
    EXPECT_EQ(fs::file_size(logPath()), 1048576u);
    // A file at exactly the limit is not rotated yet.
    EXPECT_TRUE(rotatedFiles().empty());
    record(0);
    EXPECT_EQ(rotatedFiles().size(), 1u);
    // The next record rotates first and then starts a new file alone, so the new file's size is
    // just the overhead.
    EXPECT_EQ(fs::file_size(logPath()), overhead);
}

TEST_F(LoggerTest, RotationNeverOverwritesARotatedFile) {
    TLogger log = make(0, logPath(), /*split=*/1);
    // Two 600 KiB records exceed 1 MiB, so the second one triggers rotation.
    const std::string big(600 * 1024, 'x');
    log.Info(big);
    // Rotated names for the next few seconds are taken, as after rotations within one
    // millisecond.
    using namespace std::chrono;
    // takenName(k) builds the rotated name for t0 + k milliseconds in UTC. With k up to 3000, the
    // names cover the next three seconds.
    const int64_t t0 = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    constexpr int kTaken = 3000;
    auto takenName = [&](int k) {
        const int64_t ms = t0 + k;
        const std::time_t sec = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        ::gmtime_r(&sec, &tm);
        char name[64];
        std::snprintf(name, sizeof name, "app-%04d-%02d-%02dT%02d-%02d-%02d.%03d.log",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(ms % 1000));
        return dir_ / name;
    };
    // Each taken file holds its own index, so an overwrite would show up when it is read back.
    for (int k = 0; k < kTaken; ++k) std::ofstream(takenName(k)) << k << "\n";

    log.Info(big);  // rotates

    for (int k = 0; k < kTaken; ++k) {
        ASSERT_TRUE(readFile(takenName(k)) == std::to_string(k) + "\n") << takenName(k);
    }
    // Every taken file survives, plus one new rotated file placed under a name that was still
    // free.
    EXPECT_EQ(rotatedFiles().size(), static_cast<size_t>(kTaken + 1));
    EXPECT_EQ(fileLines().size(), 1u);
}

TEST_F(LoggerTest, PruningKeepsNewestBackups) {
    TLogger log = make(0, logPath(), /*split=*/1, /*backups=*/2);
    const std::string big(300 * 1024, 'x');
    constexpr int kRecords = 20;  // three records a file: six rotations
    for (int i = 0; i < kRecords; ++i) log.Info(std::to_string(i) + " " + big);

    // Pruning may finish after the write returns, so the count is polled.
    ASSERT_TRUE(waitUntil([&] { return rotatedFiles().size() == 2; }))
        << rotatedFiles().size() << " rotated files";
    // What remains is the newest records: a run that ends with the last one written.
    std::set<int> seqs;
    for (auto p : rotatedFiles()) {
        for (const auto& l : splitLines(readFile(p)))
            seqs.insert(std::stoi(json::parse(l)["msg"].get<std::string>()));
    }
    for (const auto& l : fileLines())
        seqs.insert(std::stoi(json::parse(l)["msg"].get<std::string>()));
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.rbegin(), kRecords - 1);
    // All numbers are distinct and at most 19. A count of 20 minus the smallest number therefore
    // means an unbroken run from the smallest number up to 19.
    EXPECT_EQ(static_cast<int>(seqs.size()), kRecords - *seqs.begin());
    // At least record 0 must have been pruned away.
    EXPECT_GT(*seqs.begin(), 0);
}

TEST_F(LoggerTest, PruningByAgeUsesStampInName) {
    // This name has the rotated shape and a date far in the past, so the age limit applies to it.
    const fs::path old = dir_ / "app-2001-01-01T00-00-00.000.log";
    const fs::path unrelated = dir_ / "app-notastamp.log";
    std::ofstream(old) << "old\n";
    std::ofstream(unrelated) << "keep\n";
    // A file dated now counts as young whatever its modification time.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "app-%Y-%m-%dT%H-%M-%S.000.log", &tm);
    const fs::path young = dir_ / stamp;
    std::ofstream(young) << "young\n";
    // The modification time is pushed 400 days back, so only the stamp in the name can keep this
    // file.
    fs::last_write_time(young, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

    TLogger log = make(0, logPath(), /*split=*/1, /*backups=*/0, /*age=*/1);
    const std::string big(600 * 1024, 'x');
    log.Info(big);
    log.Info(big);  // rotates

    ASSERT_TRUE(waitUntil([&] { return !fs::exists(old); }));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(unrelated));
    // backups 0 sets no count limit here; only age pruning removes files.
    EXPECT_EQ(rotatedFiles().size(), 2u);  // the young one and the fresh rotation
}

TEST_F(LoggerTest, OversizedRecordReportedOnStderr) {
    TLogger log = make(0, logPath(), /*split=*/1);
    // The message alone already equals the 1048576-byte limit, so the whole record cannot fit in
    // any file.
    const std::string big(1048576, 'x');
    {
        TStderrCapture capture(dir_ / "stderr.txt");
        const int line = __LINE__ + 1;
        log.Info(big);
        auto err = capture.Lines();
        ASSERT_EQ(err.size(), 1u);
        const size_t tsLen = timeStampLen(err[0]);
        ASSERT_GT(tsLen, 0u) << err[0].substr(0, 200);
        const std::string ts = err[0].substr(0, tsLen);
        // This rebuilds the record exactly as it would be written, ending with its line feed, to
        // get the length the error must report.
        const size_t recordLen =
            (R"({"level":"info","ts":")" + ts + R"(","caller":"WLogger/LoggerTest.cpp:)" +
             std::to_string(line) + R"(","msg":")" + big + "\"}\n")
                .size();
        EXPECT_EQ(err[0], ts + " write error: write length " + std::to_string(recordLen) +
                              " exceeds maximum file size 1048576");
    }
    // Either no file exists or it is empty: the oversized record is not written in part.
    EXPECT_FALSE(fs::exists(logPath()) && fs::file_size(logPath()) > 0);
    // The console still got the record.
    EXPECT_GT(consoleText().size(), 1048576u);
}

TEST_F(LoggerTest, UnusableOutputReportsEveryRecordAndConsoleGoesOn) {
    // A directory standing at the log path and an empty path both leave the file unusable.
    const fs::path asDir = dir_ / "logdir";
    fs::create_directory(asDir);
    const fs::path cases[] = {asDir, ""};
    for (const fs::path& out : cases) {
        SCOPED_TRACE(out);
        const size_t consoleBefore = consoleLines().size();
        TStderrCapture capture(dir_ / "stderr.txt");
        TLogger log = make(0, out);
        log.Info("one");
        log.Warn("two");
        auto err = capture.Lines();
        // Each record gives one stderr line, not just the first one.
        ASSERT_EQ(err.size(), 2u);
        for (const auto& l : err) {
            const size_t tsLen = timeStampLen(l);
            EXPECT_GT(tsLen, 0u) << l;
            EXPECT_TRUE(l.substr(tsLen).starts_with(" write error: ")) << l;
        }
        EXPECT_EQ(consoleLines().size(), consoleBefore + 2);
    }
    // The directory was neither moved aside nor replaced.
    EXPECT_TRUE(fs::is_directory(asDir));
    // The three entries are console.txt, stderr.txt and logdir; nothing else was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(LoggerTest, UpdateFilePathSwitchesFile) {
    TLogger log = make(0);
    log.Info("before");
    // Later records go to other.log, and app.log keeps only what it had already.
    log.UpdateFilePath((dir_ / "other.log").string());
    log.Info("after");
    EXPECT_EQ(fileLines().size(), 1u);
    auto other = splitLines(readFile(dir_ / "other.log"));
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(json::parse(other[0])["msg"], "after");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
    // 3200 records of over 600 bytes each cross the 1 MiB split, so rotations happen while threads
    // are writing.
    TLogger log = make(0, logPath(), /*split=*/1);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    const std::string pad(600, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread logs through its own copy of the logger, and all copies write to the same
        // outputs.
        threads.emplace_back([&, t, copy = log] {
            for (int i = 0; i < kPerThread; ++i) {
                const WLogger::TLogField fields[] = {{"t", int64_t{t}}, {"i", int64_t{i}}};
                copy.Log(ELevel::Info, pad, fields);
            }
        });
    }
    for (auto& th : threads) th.join();

    std::vector<fs::path> files = rotatedFiles();
    files.push_back(logPath());
    std::set<std::pair<int, int>> seen;
    for (const auto& p : files) {
        for (const auto& l : splitLines(readFile(p))) {
            json j = json::parse(l);  // throws on a torn line
            EXPECT_EQ(j["msg"], pad);
            seen.insert({j["t"].get<int>(), j["i"].get<int>()});
        }
    }
    // Every (t, i) pair must appear once across all files, so no record is lost during rotation.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    auto console = consoleLines();
    EXPECT_EQ(console.size(), static_cast<size_t>(kThreads * kPerThread));
    // Five columns on every line shows that console records were not interleaved.
    for (const auto& l : console) ASSERT_EQ(splitTabs(l).size(), 5u) << l;
}

TEST_F(LoggerTest, FatalWritesThenExits) {
    TLogger log = make(0);
    // EXPECT_EXIT runs Fatal in a child process, which must exit with code 1 after the record
    // reaches the file that the parent then reads.
    EXPECT_EXIT(log.Fatal("stop"), ::testing::ExitedWithCode(1), "");
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["level"], "fatal");
}

}  // namespace
