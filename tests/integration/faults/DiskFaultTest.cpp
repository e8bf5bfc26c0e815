// The built service while its disk misbehaves: an output directory it cannot write, a full file
// system, a log file it cannot create. Failures are logged, no line is torn, recording resumes.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "integration/faults/FaultSupport.hpp"

namespace QuorvaneFaults {
namespace {

using QuorvaneTest::CountPrefix;
using QuorvaneTest::ReadFile;
using QuorvaneTest::TMosquittoBroker;
using QuorvaneTest::TPublisher;
namespace fs = std::filesystem;

// A small tmpfs, unmounted at the end of the test. Mounting needs privileges that a container
// may not grant; the tests that need one skip then.
class TTmpfs {
  public:
    TTmpfs(std::string dir, std::string size) : dir_(std::move(dir)), opts_("size=" + size) {
        fs::create_directories(dir_);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts_.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~TTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    bool SetReadOnly(bool ro) {
        return ::mount(nullptr, dir_.c_str(), nullptr,
                       MS_REMOUNT | (ro ? static_cast<unsigned long>(MS_RDONLY) : 0UL),
                       opts_.c_str()) == 0;
    }

  private:
    std::string dir_, opts_, why_;
    bool mounted_ = false;
};

// Frames the storage writer logged as not written, one record each.
long StorageFailures(const std::string& log) {
    return CountPrefix(log, "Directory at ", "error") +
           CountPrefix(log, "Cannot open the file ", "error") +
           CountPrefix(log, "Cannot write data to file ", "error");
}

std::string ClientDir(const TService& svc) {
    return svc.DataDir() + "/line1";
}
std::string DataFile(const TService& svc) {
    return QuorvaneTest::DataFile(svc.DataDir(), "line1", "Furnace", "A7", "csv");
}

// A console record: local time, a tab, the level, a tab, then caller and message.
bool IsConsoleRecord(const std::string& line) {
    const auto tab = line.find('\t');
    if (tab < 19 || tab == std::string::npos || line[4] != '-' || line[10] != 'T') return false;
    for (const char* level : {"debug", "info", "warn", "error"})
        if (line.compare(tab + 1, std::strlen(level) + 1, std::string(level) + "\t") == 0)
            return true;
    return false;
}

bool RecordsFrom(const TService& svc, long seq, std::size_t size) {
    return WaitFor([&] { return Census(svc.DataDir(), size).maxSeq >= seq; });
}

// After the fault scenario: every acknowledged payload after the repair is on disk, the service
// stops cleanly, and every message it received was either written or logged as failed.
void CheckAccounts(TService& svc, TFlow& flow, const char* scenario) {
    flow.Stop();
    ASSERT_GE(flow.LastAcked(), 0);
    ASSERT_TRUE(RecordsFrom(svc, flow.LastAcked(), flow.Size()));
    ASSERT_EQ(svc.Stop(), 0);
    const TSeqCensus census = Census(svc.DataDir(), flow.Size());
    const TDataLines data = ReadDataLines(svc.DataDir());
    EXPECT_TRUE(data.tornFiles.empty()) << data.tornFiles.front();
    EXPECT_EQ(census.malformed, 0);
    EXPECT_EQ(census.duplicates, 0);
    const auto counts = StopCounts(svc.LogPath());
    ASSERT_TRUE(counts);
    const long failed = StorageFailures(svc.LogPath());
    EXPECT_EQ(counts->written, census.lines);
    EXPECT_EQ(counts->received, counts->written + failed);
    long partial = 0;
    for (const auto& m : QuorvaneTest::Messages(svc.LogPath()))
        partial += m.find("the partial line was removed") != std::string::npos;
    std::printf(
        "[ figures ] %s: sent %ld, acknowledged %ld, received %ld, written %ld, refused "
        "(logged as not written) %ld, partial lines taken back %ld\n",
        scenario, flow.Published(), flow.Acked(), counts->received, counts->written, failed,
        partial);
}

struct TUnwritableCase {
    const char* name;
    bool needsMount;
    std::function<bool(const TService&, TTmpfs*)> spoil;
    std::function<bool(const TService&, TTmpfs*)> repair;
    friend void PrintTo(const TUnwritableCase& c, std::ostream* os) { *os << c.name; }
};

// Moves path aside to path.moved0 and puts what `block` creates in its place. The service may
// create path again between the two calls: that one is moved aside too, under its own name so its
// lines still count, and `block` tries again.
bool MoveAsideAndBlock(const std::string& path,
                       const std::function<bool(const std::string&)>& block) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        fs::rename(path, path + ".moved" + std::to_string(attempt), ec);
        if (ec) return false;
        if (block(path)) return true;
    }
    return false;
}

class OutputUnwritable : public ::testing::TestWithParam<TUnwritableCase> {};

// Root ignores permission bits, so the output is made unwritable by other means.
const TUnwritableCase kUnwritable[] = {
    {"ClientDirectoryReplacedByAFile", false,
     [](const TService& s, TTmpfs*) {
         return MoveAsideAndBlock(ClientDir(s), [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd >= 0 && ::close(fd) == 0;
         });
     },
     [](const TService& s, TTmpfs*) {
         std::error_code ec;
         fs::remove(ClientDir(s), ec);
         fs::rename(ClientDir(s) + ".moved0", ClientDir(s), ec);
         return !ec;
     }},
    {"DataFileReplacedByADirectory", false,
     [](const TService& s, TTmpfs*) {
         return MoveAsideAndBlock(DataFile(s), [](const std::string& path) {
             std::error_code ec;
             return fs::create_directory(path, ec);
         });
     },
     [](const TService& s, TTmpfs*) {
         std::error_code ec;
         fs::remove(DataFile(s), ec);
         return !ec;
     }},
    {"FileSystemRemountedReadOnly", true,
     [](const TService&, TTmpfs* m) { return m->SetReadOnly(true); },
     [](const TService&, TTmpfs* m) { return m->SetReadOnly(false); }},
};

TEST_P(OutputUnwritable, ErrorsAreLoggedAndWritingResumes) {
    const TUnwritableCase& c = GetParam();
    TTempDir tmp;
    std::unique_ptr<TTmpfs> mount;
    if (c.needsMount) {
        mount = std::make_unique<TTmpfs>(tmp.Path() + "/data", "16m");
        if (!mount->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount->Why();
    }
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp,
                 {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}}});
    svc.Start();
    ASSERT_TRUE(Recording(svc, "line1"));

    TFlow flow(broker.Port(), "plant/line1");
    ASSERT_TRUE(RecordsFrom(svc, 50, flow.Size()));
    ASSERT_TRUE(c.spoil(svc, mount.get()));
    ASSERT_TRUE(WaitFor([&] { return StorageFailures(svc.LogPath()) >= 20; }));
    ASSERT_TRUE(svc.Alive());
    ASSERT_TRUE(c.repair(svc, mount.get()));
    EXPECT_TRUE(RecordsFrom(svc, flow.Next() + 50, flow.Size())) << "no writing after repair";
    CheckAccounts(svc, flow, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputUnwritable, ::testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills the file system that holds path, leaving about `spare` bytes free.
bool Fill(const std::string& path, off_t spare) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string chunk(4096, 'f');
    off_t size = 0;
    for (;;) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) break;
        size += n;
    }
    const bool ok = errno == ENOSPC && ::ftruncate(fd, std::max<off_t>(0, size - spare)) == 0;
    ::close(fd);
    return ok;
}

TEST(DiskFaults, FullDiskTearsNoLineAndRecordingResumes) {
    TTempDir tmp;
    TTmpfs mount(tmp.Path() + "/data", "1m");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.Why();
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp,
                 {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}}});
    svc.Start();
    ASSERT_TRUE(Recording(svc, "line1"));

    // Lines of 1000 bytes do not divide the page, so the last ones that fit are cut short.
    TFlow flow(broker.Port(), "plant/line1", 999);
    ASSERT_TRUE(RecordsFrom(svc, 20, flow.Size()));
    const std::string filler = svc.DataDir() + "/filler";
    ASSERT_TRUE(Fill(filler, 6000));
    ASSERT_TRUE(WaitFor(
        [&] { return CountPrefix(svc.LogPath(), "Cannot write data to file ", "error") >= 10; }));
    ASSERT_TRUE(svc.Alive());
    ASSERT_TRUE(fs::remove(filler));
    EXPECT_TRUE(RecordsFrom(svc, flow.Next() + 50, flow.Size()))
        << "no writing after space came back";
    fs::remove(filler);
    CheckAccounts(svc, flow, "full disk");
}

TEST(DiskFaults, LogDirectoryUnwritableLeavesConsoleAndRecording) {
    TTempDir tmp;
    const std::string blocked = tmp.Path() + "/blocked";
    std::ofstream(blocked) << "a file where the log directory should be\n";
    TMosquittoBroker broker;
    ASSERT_TRUE(broker.Start());
    TService svc(tmp, {.clients = {{.id = "line1", .topic = "plant/line1", .port = broker.Port()}},
                       .logOutput = blocked + "/quorvane.log"});
    svc.Start();
    auto console = [&] { return ReadFile(svc.StdoutPath()); };
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string out = console();
            return out.find("The client line1 has been created and launched correctly") !=
                       std::string::npos &&
                   out.find("MQTT Driver successfully subscribed to topic : plant/line1") !=
                       std::string::npos;
        },
        20s));

    constexpr int kMessages = 20;
    {
        TPublisher pub(broker.Port());
        for (int i = 0; i < kMessages; ++i) pub.Publish("plant/line1", SeqPayload(i, 32));
        ASSERT_TRUE(pub.Flush());
    }
    EXPECT_TRUE(WaitFor([&] { return Census(svc.DataDir(), 32).seen.size() == kMessages; }));
    ASSERT_EQ(svc.Stop(), 0);
    EXPECT_EQ(Census(svc.DataDir(), 32).lines, kMessages);
    EXPECT_NE(console().find("Quorvane stopped: 20 messages received, 20 lines written, 0 frames "
                             "refused or skipped."),
              std::string::npos);

    // One line on standard error for every record that the file could not take.
    long records = 0, errors = 0, others = 0;
    std::istringstream out(console()), err(ReadFile(svc.StderrPath()));
    for (std::string line; std::getline(out, line);) records += IsConsoleRecord(line);
    for (std::string line; std::getline(err, line);)
        (line.find("write error:") != std::string::npos ? errors : others) += 1;
    EXPECT_GT(records, 0);
    EXPECT_EQ(errors, records);
    EXPECT_EQ(others, 0);
    EXPECT_FALSE(fs::exists(blocked + "/quorvane.log"));
}

}  // namespace
}  // namespace QuorvaneFaults
