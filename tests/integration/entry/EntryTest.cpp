// Starts the built service as a child process and watches what it prints and logs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBinary = QUORVANE_BINARY_DIR "/src/quorvane";

class TTempDir {
  public:
    TTempDir() {
        // mkdtemp replaces the trailing XXXXXX in place; canonical then resolves any symlinks so
        // that path() matches the directory the service reports in its error line.
        std::string tmpl = (fs::temp_directory_path() / "quorvane-entry-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(tmpl).string();
    }
    ~TTempDir() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The service in a child process, killed and reaped when the test ends, whatever happened.
class TService {
  public:
    // stdoutFd is given to the child as its standard output.
    TService(const std::vector<std::string>& args, const std::string& cwd, int stdoutFd) {
        // The char* entries point into argvText, so it must outlive the execv call; the trailing
        // nullptr terminates argv.
        std::vector<std::string> argvText = {kBinary};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // In the child, _exit skips the parent's atexit handlers and stdio flushing. Exit code
            // 126 means chdir or dup2 failed, and 127 means execv failed. dup2 clears
            // close-on-exec on STDOUT_FILENO, so only the duplicate survives exec.
            if (::chdir(cwd.c_str()) != 0 || ::dup2(stdoutFd, STDOUT_FILENO) < 0) ::_exit(126);
            ::execv(kBinary.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~TService() {
        // exited_ stops a child that Alive() already reaped from being signalled or waited on
        // again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Alive() {
        if (exited_) return false;
        int status = 0;
        // WNOHANG returns at once. Once the child is reaped, exited_ records it, because a second
        // waitpid could not report it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

class TPipe {
  public:
    TPipe() {
        // O_CLOEXEC keeps both ends from leaking into the child except through the dup2 onto its
        // stdout.
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~TPipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int ReadEnd() const { return fds_[0]; }
    int WriteEnd() const { return fds_[1]; }
    // The parent must drop its write end so that reads see end-of-file once the child's copy
    // closes; setting -1 stops the destructor closing it twice.
    void CloseWriteEnd() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    // Reads until `count` full lines arrived, the writer closed, or the deadline passed.
    std::vector<std::string> ReadLines(size_t count, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (countLines() < count) {
            // The time left is recomputed on every pass, so several partial reads still share one
            // deadline.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !readSome(static_cast<int>(left.count()))) break;
        }
        std::vector<std::string> lines;
        size_t start = 0;
        // Only newline-terminated lines are returned. For example, a buffer of "a\nb\nc" yields
        // {"a", "b"} and the unfinished "c" is dropped.
        for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(buffer_.substr(start, nl - start));
        return lines;
    }

    // True when anything at all arrives within `limit`.
    bool AnythingWithin(int limitMs) { return readSome(limitMs); }

  private:
    size_t countLines() const {
        return static_cast<size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    }
    bool readSome(int timeoutMs) {
        pollfd p{fds_[0], POLLIN, 0};
        // Timeout or poll error gives false; after the writer closes, poll reports readiness and
        // read returns 0, which also gives false.
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fds_[2] = {-1, -1};
    std::string buffer_;
};

TEST(Entry, MissingConfigurationPrintsTwoLinesAndIdles) {
    TTempDir dir;
    TPipe out;
    // No argument: the working directory is searched.
    TService service({}, dir.path(), out.WriteEnd());
    // Without this, ReadLines could not see end-of-file and would wait the full 10 s if the
    // service printed fewer lines.
    out.CloseWriteEnd();

    std::vector<std::string> lines = out.ReadLines(2, 10s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "FAILED TO LAUNCH QUORVANE ! PLEASE CHECK YOUR CONFIGURATION FILE AND RELAUNCH !");
    EXPECT_EQ(lines[1],
              "Error code : Config File \"config\" Not Found in \"[" + dir.path() + "]\"");

    // It stays alive and says nothing more for about a second.
    const auto until = Clock::now() + 1s;
    // With 100 ms per check, the loop runs about ten times over the second.
    while (Clock::now() < until) {
        ASSERT_TRUE(service.Alive());
        EXPECT_FALSE(out.AnythingWithin(100)) << "unexpected output after the two lines";
    }
    EXPECT_TRUE(service.Alive());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no log file (nor anything else) may be created";
}

TEST(Entry, ValidConfigurationLogsVersionThenConfigRead) {
    TTempDir dir;
    const std::string logFile = dir.path() + "/logs/quorvane.log";
    std::ofstream(dir.path() + "/config.toml")
        << "[CollectionEngine]\nOutputDir = \"" << dir.path()
        << "/data\"\n"
           "[ServerSettings]\nIPAddress = \"127.0.0.1\"\nPort = \"0\"\n"
           "StaticFolderPath = \""
        << dir.path()
        << "\"\n"
           "[Logging]\nOutput = \""
        << logFile << "\"\nVerboseLevel = 0\n";
    // The child gets this descriptor as stdout through dup2, and the parent closes its own copy
    // right after fork.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // Only the first argument counts.
    TService service({dir.path(), "/nonexistent/second/argument"}, "/", devNull);
    ::close(devNull);

    std::vector<nlohmann::json> records;
    const auto deadline = Clock::now() + 10s;
    // The log is reread from the start each pass, so records is cleared first.
    while (records.size() < 2 && Clock::now() < deadline) {
        ASSERT_TRUE(service.Alive()) << "the service ended";
        records.clear();
        std::ifstream in(logFile);
        // The !in.eof() test drops a final line without a newline, which may still be being
        // written. For example, with "A\nB" only A is kept.
        for (std::string line; std::getline(in, line) && !in.eof();)
            records.push_back(nlohmann::json::parse(line, nullptr, false));
        if (records.size() < 2) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(records.size(), 2u) << "log file " << logFile;
    ASSERT_TRUE(records[0].is_object() && records[1].is_object());
    // value() falls back to "" when the key is missing, so an absent field fails the comparison
    // rather than throwing.
    EXPECT_EQ(records[0].value("msg", ""), "Quorvane - Version 1.01");
    EXPECT_EQ(records[0].value("level", ""), "info");
    EXPECT_EQ(records[1].value("msg", ""), "Config File has been read.");
    EXPECT_EQ(records[1].value("level", ""), "info");
}

}  // namespace
