/*
 * Turns each log record into two forms: a JSON line for a size-rotating file and a tab-separated
 * line for a console descriptor. The text is built in per-thread buffers that are reused between
 * records. Records at Error level and above also carry a stack trace. TLogger is the front end.
 * NewLogger creates the TRotatingWriter, and InitLogger then creates the shared level atomic and
 * the TStructuredLogger. Until InitLogger has run, write drops every record. The Update methods
 * change the writer's settings under its mutex, and that writer is shared with every TAccessLog
 * handed out.
 */
#include "WLogger/Logger.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <backtrace.h>
#include <fmt/format.h>

namespace WLogger {
namespace detail {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMB = 100;
// Layout of the time stamp inside rotated file names, always UTC.
constexpr size_t kBackupStampLen = sizeof("2006-01-02T15-04-05.000") - 1;

// Text for an errno value, taken from std::generic_category, so no thread-unsafe strerror buffer
// is involved.
std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Writes everything or reports the errno that stopped it; *written counts what did go out.
int writeAll(int fd, const char* data, size_t len, size_t* written) {
    // A short write moves the offset forward and retries the rest. EINTR restarts the call without
    // losing any progress.
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    *written = done;
    return 0;
}

// mkdir -p with 0755 for every directory it creates.
int mkdirAll(const std::string& dir) {
    // The empty string is what the recursion reaches when it strips a relative path down to
    // nothing, so it counts as done.
    if (dir.empty()) return 0;
    struct stat st {};
    // An existing non-directory under the name fails with ENOTDIR rather than being replaced.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = dir.find_last_of('/');
    // Parents are created first. A leading slash (slash == 0) stops the recursion at the root.
    if (slash != std::string::npos && slash > 0) {
        if (int err = mkdirAll(dir.substr(0, slash)); err != 0) return err;
    }
    // EEXIST is accepted because another process may have created the same directory between the
    // stat and the mkdir.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

struct TNameParts {
    std::string dir;     // "." when the name has no directory
    std::string prefix;  // base name without extension, then a dash
    std::string ext;
};

// Worked examples: "logs/app.log" gives dir "logs", prefix "app-", ext ".log". "app" gives dir
// ".", prefix "app-" and an empty ext. "/x.tar.gz" gives dir "/", prefix "x.tar-", ext ".gz". Only
// the last dot counts.
TNameParts splitName(const std::string& filename) {
    TNameParts p;
    size_t slash = filename.find_last_of('/');
    std::string base;
    if (slash == std::string::npos) {
        p.dir = ".";
        base = filename;
    } else {
        p.dir = slash == 0 ? "/" : filename.substr(0, slash);
        base = filename.substr(slash + 1);
    }
    size_t dot = base.find_last_of('.');
    if (dot == std::string::npos) {
        p.prefix = base + "-";
    } else {
        p.prefix = base.substr(0, dot) + "-";
        p.ext = base.substr(dot);
    }
    return p;
}

std::string joinPath(const std::string& dir, std::string_view name) {
    // Avoids a doubled slash when the directory is the root.
    if (dir == "/") return "/" + std::string(name);
    return dir + "/" + std::string(name);
}

// Produces the same layout that parseBackupStamp accepts, in UTC so the name does not depend on
// the machine's zone. The milliseconds come from unixMillis % 1000.
std::string backupStamp(int64_t unixMillis) {
    std::time_t sec = static_cast<std::time_t>(unixMillis / 1000);
    std::tm tm{};
    ::gmtime_r(&sec, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(unixMillis % 1000));
}

// The caller must check the length first, because no bound is tested here.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Milliseconds since the epoch from a "YYYY-MM-DDTHH-MM-SS.mmm" stamp, or nothing when the text
// is not one.
std::optional<int64_t> parseBackupStamp(std::string_view s) {
    // The length and separator checks reject names that only share the prefix and extension. The
    // fixed positions 4, 7, 10, 13, 16 and 19 match the layout "YYYY-MM-DDTHH-MM-SS.mmm", which is
    // 23 characters.
    if (s.size() != kBackupStampLen) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
        return std::nullopt;
    int year, mon, day, hour, min, sec, ms;
    if (!parseDigits(s, 0, 4, year) || !parseDigits(s, 5, 2, mon) || !parseDigits(s, 8, 2, day) ||
        !parseDigits(s, 11, 2, hour) || !parseDigits(s, 14, 2, min) ||
        !parseDigits(s, 17, 2, sec) || !parseDigits(s, 20, 3, ms))
        return std::nullopt;
    // sec may be 60 to allow a leap second. timegm normalises it into the next minute. Day 31 is
    // not checked against the month, and timegm normalises that too.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, which mirrors the gmtime_r used in backupStamp.
    return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct TMillSettings {
    TNameParts name;
    int64_t maxBackups;
    int64_t maxAgeDays;
};

// Removes rotated files beyond the number kept (the newest stay) and those older than the
// maximum age. Works on its own copy of the settings so that it never touches the writer.
void millRunOnce(const TMillSettings& s) {
    struct TBackup {
        std::string path;
        int64_t stamp;
    };
    std::vector<TBackup> backups;
    DIR* d = ::opendir(s.name.dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        // The exact length test comes first, so a name such as "app-notes.log" is skipped before
        // any parsing.
        if (n.size() != s.name.prefix.size() + kBackupStampLen + s.name.ext.size()) continue;
        if (!n.starts_with(s.name.prefix) || !n.ends_with(s.name.ext)) continue;
        auto stamp = parseBackupStamp(n.substr(s.name.prefix.size(), kBackupStampLen));
        if (!stamp) continue;
        std::string path = joinPath(s.name.dir, n);
        struct stat st {};
        // lstat keeps symlinks and non-regular entries out of the deletion list, even when their
        // names match.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        backups.push_back({std::move(path), *stamp});
    }
    ::closedir(d);
    // Sorted newest first, so the files to remove are always a tail of the vector.
    std::sort(backups.begin(), backups.end(),
              [](const TBackup& a, const TBackup& b) { return a.stamp > b.stamp; });
    // A maxBackups of zero or less means no count limit. Example: five backups with maxBackups 3
    // gives keep 3, and the two oldest are unlinked.
    size_t keep = backups.size();
    if (s.maxBackups > 0 && static_cast<size_t>(s.maxBackups) < keep) {
        keep = static_cast<size_t>(s.maxBackups);
    }
    if (s.maxAgeDays > 0) {
        // Example: maxAgeDays 7 gives a cutoff of 604800000 ms before now. Trimming from the old
        // end stays correct because the list is sorted newest first.
        int64_t cutoff = nowMillis() - s.maxAgeDays * 24 * 3600 * 1000;
        while (keep > 0 && backups[keep - 1].stamp < cutoff) --keep;
    }
    // Unlink errors are ignored. The next rotation's pass will try again.
    for (size_t i = keep; i < backups.size(); ++i) ::unlink(backups[i].path.c_str());
}

}  // namespace

// Size-rotating log file. Every write, rotation and settings change happens under mu_.
class TRotatingWriter {
  public:
    // No file is opened here. The first Write opens or creates it.
    TRotatingWriter(std::string filename, int64_t maxSizeMB, int64_t maxBackups, int64_t maxAgeDays)
        : filename_(std::move(filename)),
          maxSizeMB_(maxSizeMB),
          maxBackups_(maxBackups),
          maxAgeDays_(maxAgeDays) {}

    // Joins the pruning thread before closing, so no pass outlives the writer. That thread never
    // takes mu_, so holding the lock while joining does not deadlock.
    ~TRotatingWriter() {
        std::lock_guard lock(mu_);
        if (mill_.joinable()) mill_.join();
        closeFile();
    }

    TRotatingWriter(const TRotatingWriter&) = delete;
    TRotatingWriter& operator=(const TRotatingWriter&) = delete;

    // Nothing on success, else the reason the record did not reach the file.
    std::optional<std::string> Write(std::string_view p) {
        std::lock_guard lock(mu_);
        const int64_t len = static_cast<int64_t>(p.size());
        // A record larger than a whole file could never fit even after rotating. Example:
        // maxSizeMB 0 gives 104857600 bytes.
        if (len > maxBytes()) {
            return fmt::format("write length {} exceeds maximum file size {}", len, maxBytes());
        }
        // The file is opened lazily here, after construction, after SetFilename, or after an
        // earlier failure.
        if (fd_ < 0) {
            if (auto err = openExistingOrNew(len)) return err;
        }
        // Only regular files rotate. A pipe or device keeps growing size_ but is never renamed.
        if (regular_ && size_ + len > maxBytes()) {
            if (auto err = rotate()) return err;
        }
        size_t written = 0;
        int err = writeAll(fd_, p.data(), p.size(), &written);
        // size_ counts even the part of a failed write that did go out, so the next rotation check
        // still sees the true file length.
        size_ += static_cast<int64_t>(written);
        if (err != 0) return fmt::format("write {}: {}", filename_, errnoText(err));
        return std::nullopt;
    }

    void SetFilename(std::string filename) {
        std::lock_guard lock(mu_);
        filename_ = std::move(filename);
        // The next record opens the new file; the old one is left as it is.
        closeFile();
    }
    void SetMaxSizeMB(int64_t v) {
        std::lock_guard lock(mu_);
        maxSizeMB_ = v;
    }
    void SetMaxBackups(int64_t v) {
        std::lock_guard lock(mu_);
        maxBackups_ = v;
    }
    void SetMaxAgeDays(int64_t v) {
        std::lock_guard lock(mu_);
        maxAgeDays_ = v;
    }
    // The file is closed only when the name actually changes. The size and pruning limits take
    // effect at the next Write or rotation.
    void SetAll(std::string filename, int64_t maxSizeMB, int64_t maxBackups, int64_t maxAgeDays) {
        std::lock_guard lock(mu_);
        if (filename != filename_) {
            filename_ = std::move(filename);
            closeFile();
        }
        maxSizeMB_ = maxSizeMB;
        maxBackups_ = maxBackups;
        maxAgeDays_ = maxAgeDays;
    }

  private:
    int64_t maxBytes() const {
        // Zero means the default of 100 MB. A negative value gives a negative limit, so every
        // record is rejected by the length check in Write.
        return (maxSizeMB_ == 0 ? kDefaultMaxSizeMB : maxSizeMB_) * kMegabyte;
    }

    void closeFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        // regular_ goes back to true so that a reopened path is judged afresh by
        // openExistingOrNew.
        size_ = 0;
        regular_ = true;
    }

    std::optional<std::string> openExistingOrNew(int64_t writeLen) {
        struct stat st {};
        if (::stat(filename_.c_str(), &st) != 0) {
            if (errno == ENOENT) return openNew();
            return fmt::format("error getting log file info: stat {}: {}", filename_,
                               errnoText(errno));
        }
        // An existing file too full for this record is rotated before it is ever opened, which
        // saves opening it only to move it aside.
        if (S_ISREG(st.st_mode) && st.st_size + writeLen > maxBytes()) return rotate();
        int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // A file that cannot be reopened is set aside and a new one started.
        if (fd < 0) return openNew();
        fd_ = fd;
        // The existing length seeds size_, so appending after a restart still rotates at the right
        // point.
        size_ = st.st_size;
        regular_ = S_ISREG(st.st_mode);
        return std::nullopt;
    }

    std::optional<std::string> openNew() {
        const TNameParts parts = splitName(filename_);
        // The directory is created on demand because the configured path may point into a tree
        // that does not exist yet.
        if (int err = mkdirAll(parts.dir); err != 0) {
            return fmt::format("can't make directories for new logfile: mkdir {}: {}", parts.dir,
                               errnoText(err));
        }
        // 0600 is used for a brand-new file. A replaced file passes on its own permission bits
        // instead.
        mode_t mode = 0600;
        struct stat st {};
        bool replaced = false;
        if (::stat(filename_.c_str(), &st) == 0) {
            // Only a regular file is ever moved aside: a directory or a device under the
            // configured name must stay where it is.
            if (!S_ISREG(st.st_mode)) {
                return fmt::format("can't open new logfile: open {}: {}", filename_,
                                   errnoText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
            }
            mode = st.st_mode & 07777;
            // The current file is renamed to a time-stamped backup, for example prefix "app-" plus
            // the stamp plus ".log".
            std::string backup = freeBackupName(parts);
            if (::rename(filename_.c_str(), backup.c_str()) != 0) {
                return fmt::format("can't rename log file: rename {} {}: {}", filename_, backup,
                                   errnoText(errno));
            }
            replaced = true;
        }
        // O_TRUNC covers the case where a file appeared again after the rename.
        int fd =
            ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
        if (fd < 0) {
            return fmt::format("can't open new logfile: open {}: {}", filename_, errnoText(errno));
        }
        if (replaced) {
            // The umask must not narrow what the rotated file allowed.
            (void)::fchmod(fd, mode);
            (void)!::fchown(fd, st.st_uid, st.st_gid);
        }
        fd_ = fd;
        size_ = 0;
        regular_ = true;
        return std::nullopt;
    }

    // Two rotations within one millisecond would give the same name; the later one moves on to
    // the next free millisecond instead of overwriting its predecessor.
    std::string freeBackupName(const TNameParts& parts) const {
        int64_t ms = nowMillis();
        std::string name;
        // The search is bounded at 100000 attempts. If every name is taken, the last candidate is
        // returned and rename will replace that file.
        for (int i = 0; i < 100000; ++i, ++ms) {
            name = joinPath(parts.dir, parts.prefix + backupStamp(ms) + parts.ext);
            struct stat st {};
            // Only ENOENT counts as free. Any other lstat error moves on to the next millisecond.
            if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) break;
        }
        return name;
    }

    std::optional<std::string> rotate() {
        // The old descriptor must be closed before openNew renames the file.
        closeFile();
        if (auto err = openNew()) return err;
        // Pruning starts only after the new file is in place, so the file just renamed is already
        // among the backups it counts.
        startMill();
        return std::nullopt;
    }

    void startMill() {
        // With both limits at zero there is nothing to prune, so no thread is started.
        if (maxBackups_ == 0 && maxAgeDays_ == 0) return;
        // The settings are copied by value, so the thread never reads members that later setters
        // change under mu_.
        TMillSettings s{splitName(filename_), maxBackups_, maxAgeDays_};
        // Rotations are far apart, so the previous pass has long finished.
        if (mill_.joinable()) mill_.join();
        try {
            mill_ = std::thread([s] { millRunOnce(s); });
        } catch (const std::system_error&) {
            // If no thread can be created, the pass runs inline while the caller still holds mu_.
            millRunOnce(s);
        }
    }

    // Guards every field below. mill_ is only touched with the lock held.
    std::mutex mu_;
    std::string filename_;
    int64_t maxSizeMB_;
    int64_t maxBackups_;
    int64_t maxAgeDays_;
    int fd_ = -1;
    // Bytes in the current file as far as this writer knows, used for the rotation check.
    int64_t size_ = 0;
    bool regular_ = true;  // devices and pipes are written to but never rotated
    std::thread mill_;
};

namespace {

// ---- record formatting ------------------------------------------------------------------------

using TBuffer = fmt::memory_buffer;
// 64 KiB. Any per-thread buffer that grew beyond this is dropped after the record is written.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

inline void put(TBuffer& b, std::string_view s) {
    b.append(s.data(), s.data() + s.size());
}
inline void put(TBuffer& b, char c) {
    b.push_back(c);
}

void putInt(TBuffer& b, int64_t v) {
    // 24 bytes hold the longest int64 text, which is 20 characters including the sign.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    b.append(tmp, r.ptr);
}

// Shortest text that reads back as the same number, without exponent.
void putFloat(TBuffer& b, double v) {
    // NaN and infinities have no JSON number form, so they are written as quoted strings.
    if (std::isnan(v)) return put(b, "\"NaN\"");
    if (std::isinf(v)) return put(b, v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    char tmp[400];
    // Fixed notation without an exponent. If it fails to fit the buffer, the general shortest form
    // is used instead.
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
    if (r.ec != std::errc()) r = std::to_chars(tmp, tmp + sizeof tmp, v);
    b.append(tmp, r.ptr);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8SeqLen(std::string_view s, size_t i) {
    auto c = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds check keeps a sequence cut off at the end of the string from reading past it.
    auto cont = [&](size_t k) { return k < s.size() && (c(k) & 0xC0) == 0x80; };
    unsigned char b0 = c(i);
    // 0xC0 and 0xC1 would only start overlong two-byte forms, so they are rejected by the lower
    // bound of 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = c(i + 1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = c(i + 1);
        // F0 with a second byte below 0x90 is an overlong form. F4 with a second byte of 0x90 or
        // more would lie above U+10FFFF.
        if (b0 == 0xF0 && b1 < 0x90) return 0;
        if (b0 == 0xF4 && b1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// JSON string contents: quote, backslash and control characters escaped, '<', '>' and '&' kept,
// invalid UTF-8 replaced by U+FFFD.
void putEscaped(TBuffer& b, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Plain bytes are not appended one at a time. They accumulate from run to i and are copied in
    // a single append when an escape is needed.
    size_t run = 0;  // start of the pending stretch copied as it is
    size_t i = 0;
    while (i < s.size()) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch >= 0x20 && ch != '"' && ch != '\\' && ch < 0x80) {
            ++i;
            continue;
        }
        if (ch >= 0x80) {
            size_t n = utf8SeqLen(s, i);
            if (n != 0) {
                i += n;
                continue;
            }
        }
        // The pending plain stretch is flushed before the escape, which keeps the output in order.
        b.append(s.data() + run, s.data() + i);
        switch (ch) {
            case '"':
                put(b, "\\\"");
                break;
            case '\\':
                put(b, "\\\\");
                break;
            case '\n':
                put(b, "\\n");
                break;
            case '\r':
                put(b, "\\r");
                break;
            case '\t':
                put(b, "\\t");
                break;
            default:
                if (ch >= 0x80) {
                    put(b, "\\ufffd");
                } else {
                    const char esc[] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 0xF]};
                    b.append(esc, esc + sizeof esc);
                }
        }
        run = ++i;
    }
    b.append(s.data() + run, s.data() + s.size());
}

void putQuoted(TBuffer& b, std::string_view s) {
    put(b, '"');
    putEscaped(b, s);
    put(b, '"');
}

// The variant holds exactly one of string_view, int64_t or double. Only strings are quoted.
void putFieldValue(TBuffer& b, const TLogField& f) {
    if (auto* s = std::get_if<std::string_view>(&f.value)) {
        putQuoted(b, *s);
    } else if (auto* i = std::get_if<int64_t>(&f.value)) {
        putInt(b, *i);
    } else {
        putFloat(b, std::get<double>(f.value));
    }
}

// "2024-05-02T10:11:12.345+0200" in local time; the part down to the second is kept per thread
// and redone only when the second changes.
struct TTimeText {
    char text[40];
    size_t len = 0;
    std::string_view view() const { return {text, len}; }
};

struct TSecondCache {
    // INT64_MIN can never equal a real second, so the first call on each thread always fills the
    // cache.
    int64_t sec = INT64_MIN;
    char date[24];  // "YYYY-MM-DDTHH:MM:SS"
    char zone[8];   // "Z" or "+hhmm"
    size_t zoneLen = 0;
};

TTimeText formatLocalTime(std::chrono::system_clock::time_point tp) {
    thread_local TSecondCache cache;
    using namespace std::chrono;
    int64_t ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
    // This is floor division, so times before the epoch still give a millisecond part from 0 to
    // 999. Example: ms = -1 gives sec -1 and msPart 999.
    int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int msPart = static_cast<int>(ms - sec * 1000);
    // localtime_r and formatting run at most once per second per thread. Every other call only
    // patches in the milliseconds.
    if (sec != cache.sec) {
        std::time_t t = static_cast<std::time_t>(sec);
        std::tm tm{};
        ::localtime_r(&t, &tm);
        fmt::format_to_n(cache.date, sizeof cache.date, "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
        // tm_gmtoff is the zone offset in seconds east of UTC. Example: 19800 gives "+0530".
        long off = tm.tm_gmtoff;
        if (off == 0) {
            cache.zone[0] = 'Z';
            cache.zoneLen = 1;
        } else {
            char sign = off < 0 ? '-' : '+';
            long a = off < 0 ? -off : off;
            auto r = fmt::format_to_n(cache.zone, sizeof cache.zone, "{}{:02d}{:02d}", sign,
                                      a / 3600, (a % 3600) / 60);
            cache.zoneLen = r.size;
        }
        cache.sec = sec;
    }
    TTimeText out;
    // The first 19 characters are the date part, which is always that wide for four-digit years.
    std::memcpy(out.text, cache.date, 19);
    out.text[19] = '.';
    out.text[20] = static_cast<char>('0' + msPart / 100);
    out.text[21] = static_cast<char>('0' + msPart / 10 % 10);
    out.text[22] = static_cast<char>('0' + msPart % 10);
    std::memcpy(out.text + 23, cache.zone, cache.zoneLen);
    out.len = 23 + cache.zoneLen;
    return out;
}

// The last directory of the source file and its name, as in "dir/file.cpp".
std::string_view shortFile(const std::source_location& loc) {
    // Example: "/home/u/src/WLogger/Logger.cpp" gives "WLogger/Logger.cpp". A path with one slash
    // or none comes back whole.
    std::string_view f = loc.file_name();
    size_t last = f.find_last_of('/');
    if (last != std::string_view::npos && last > 0) {
        size_t prev = f.find_last_of('/', last - 1);
        if (prev != std::string_view::npos) f.remove_prefix(prev + 1);
    }
    return f;
}

// ---- stack traces ----------------------------------------------------------------------------

backtrace_state* backtraceState() {
    // One state per process, never freed: libbacktrace offers no way to release it. Its
    // threaded mode synchronises with atomics that ThreadSanitizer cannot see into, so the state
    // is single-threaded and every trace is taken under backtraceLock().
    static backtrace_state* state = backtrace_create_state(
        nullptr, /*threaded=*/0, [](void*, const char*, int) {}, nullptr);
    // If creating the state fails, the result is null and captureStack then leaves the trace
    // empty.
    return state;
}

std::mutex& backtraceLock() {
    static std::mutex mu;
    return mu;
}

struct TTraceCollector {
    TBuffer* out;
    // Only the leading logger frames are dropped. Once another frame has been seen, later logger
    // frames are kept.
    bool skipping = true;  // still inside the logger's own frames
    bool first = true;
};

// Frames of the logger itself (its source and its inline operations in the header) lead every
// trace; the trace starts at the code that called the logger.
bool isLoggerSource(const char* file) {
    if (file == nullptr) return false;
    std::string_view f(file);
    return f.ends_with("WLogger/Logger.cpp") || f.ends_with("WLogger/Logger.hpp");
}

int onFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    auto* c = static_cast<TTraceCollector*>(data);
    // Frames without a function name are left out. Returning 0 tells libbacktrace to continue with
    // the next frame.
    if (pc == static_cast<uintptr_t>(-1) || function == nullptr) return 0;
    int status = 0;
    char* demangled = abi::__cxa_demangle(function, nullptr, nullptr, &status);
    // __cxa_demangle returns a malloc'ed string or null. When it returns null, the raw symbol is
    // shown.
    std::string_view name = demangled != nullptr ? demangled : function;
    if (c->skipping && isLoggerSource(file)) {
        std::free(demangled);
        return 0;
    }
    c->skipping = false;
    if (!c->first) put(*c->out, '\n');
    c->first = false;
    put(*c->out, name);
    put(*c->out, "\n\t");
    put(*c->out, file != nullptr ? std::string_view(file) : std::string_view("??"));
    put(*c->out, ':');
    putInt(*c->out, line);
    std::free(demangled);
    return 0;
}

// Frames from the caller of the logger outwards: "function\n\tpath:line" each.
void captureStack(TBuffer& out) {
    // The buffer is cleared first, so a missing backtrace state yields an empty trace rather than
    // the previous record's one.
    out.clear();
    // The whole walk runs under the lock because the state was created single-threaded.
    std::lock_guard lock(backtraceLock());
    backtrace_state* state = backtraceState();
    if (state == nullptr) return;
    TTraceCollector c{&out};
    backtrace_full(
        state, 0, onFrame, [](void*, const char*, int) {}, &c);
}

// Kept per thread and reused across records. failure is separate so that reporting a file error
// does not overwrite the console text still waiting to be written.
struct TBuffers {
    TBuffer json;
    TBuffer console;
    TBuffer stack;
    TBuffer failure;
};

TBuffers& threadBuffers() {
    thread_local TBuffers buffers;
    return buffers;
}

void reportFailure(std::string_view ts, std::string_view reason) {
    TBuffer& b = threadBuffers().failure;
    b.clear();
    put(b, ts);
    put(b, " write error: ");
    put(b, reason);
    put(b, '\n');
    // The outcome is ignored because there is nowhere left to report a failure of stderr itself.
    size_t written = 0;
    (void)writeAll(STDERR_FILENO, b.data(), b.size(), &written);
}

}  // namespace

// Formats a record once per output and hands each output one write.
class TStructuredLogger {
  public:
    TStructuredLogger(std::shared_ptr<TRotatingWriter> writer, int consoleFd)
        : writer_(std::move(writer)), consoleFd_(consoleFd) {}

    void Write(ELevel level, std::string_view msg, std::span<const TLogField> fields,
               const std::source_location& loc) const {
        // The time stamp is taken once and shared by both outputs and by any failure report.
        const TTimeText ts = formatLocalTime(std::chrono::system_clock::now());
        const std::string_view levelName = LevelName(level);
        const std::string_view callerFile = shortFile(loc);
        TBuffers& bufs = threadBuffers();
        const bool withStack = level >= ELevel::Error;
        if (withStack) captureStack(bufs.stack);
        // The stack buffer may still hold an earlier trace, so below Error its view is given zero
        // length.
        const std::string_view stack(bufs.stack.data(), withStack ? bufs.stack.size() : 0);

        TBuffer& j = bufs.json;
        j.clear();
        put(j, "{\"level\":\"");
        put(j, levelName);
        put(j, "\",\"ts\":\"");
        put(j, ts.view());
        put(j, "\",\"caller\":\"");
        // The caller path is escaped in JSON but written raw to the console.
        putEscaped(j, callerFile);
        put(j, ':');
        putInt(j, loc.line());
        put(j, "\",\"msg\":");
        putQuoted(j, msg);
        // Keys are escaped too. Duplicate keys are written as given, with no check.
        for (const TLogField& f : fields) {
            put(j, ',');
            putQuoted(j, f.key);
            put(j, ':');
            putFieldValue(j, f);
        }
        if (withStack) {
            put(j, ",\"stacktrace\":");
            putQuoted(j, stack);
        }
        put(j, "}\n");

        TBuffer& c = bufs.console;
        c.clear();
        put(c, ts.view());
        put(c, '\t');
        put(c, levelName);
        put(c, '\t');
        put(c, callerFile);
        put(c, ':');
        putInt(c, loc.line());
        put(c, '\t');
        put(c, msg);
        if (!fields.empty()) {
            put(c, "\t{");
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i != 0) put(c, ", ");
                putQuoted(c, fields[i].key);
                put(c, ": ");
                putFieldValue(c, fields[i]);
            }
            put(c, '}');
        }
        if (withStack) {
            put(c, '\n');
            put(c, stack);
        }
        put(c, '\n');

        // Without a writer, only the console line is produced.
        if (writer_) {
            if (auto err = writer_->Write(std::string_view(j.data(), j.size()))) {
                reportFailure(ts.view(), *err);
            }
        }
        size_t written = 0;
        // Console failures go to stderr like file failures, so a record lost on one output is
        // still reported.
        if (int err = writeAll(consoleFd_, c.data(), c.size(), &written); err != 0) {
            reportFailure(ts.view(), fmt::format("write fd {}: {}", consoleFd_, errnoText(err)));
        }
        // A rare huge record must not pin its memory to the thread for good.
        for (TBuffer* b : {&j, &c, &bufs.stack}) {
            // Replacing the buffer frees its heap block. The failure buffer is not part of this
            // check.
            if (b->capacity() > kKeptBufferCapacity) *b = TBuffer();
        }
    }

  private:
    std::shared_ptr<TRotatingWriter> writer_;
    int consoleFd_;
};

}  // namespace detail

ELevel selectLoggerLevel(int64_t v) noexcept {
    // Any value from -1 to 5 is cast directly to ELevel. Anything outside that range falls back to
    // Error.
    if (v < -1 || v > 5) return ELevel::Error;
    return static_cast<ELevel>(v);
}

std::string_view LevelName(ELevel level) noexcept {
    switch (level) {
        case ELevel::Debug:
            return "debug";
        case ELevel::Info:
            return "info";
        case ELevel::Warn:
            return "warn";
        case ELevel::Error:
            return "error";
        case ELevel::DPanic:
            return "dpanic";
        case ELevel::Panic:
            return "panic";
        case ELevel::Fatal:
            return "fatal";
    }
    // Reached only for a value that matches no enumerator.
    return "error";
}

TLogger NewLogger(std::string filePath, int64_t splitSize, int64_t backupFiles, int64_t maxAge,
                  int consoleFd) {
    // Only the file writer is created here. InitLogger must follow before any record is written.
    TLogger log;
    log.fileLoggerParameters = std::make_shared<detail::TRotatingWriter>(
        std::move(filePath), splitSize, backupFiles, maxAge);
    log.consoleFd_ = consoleFd;
    return log;
}

void TLogger::InitLogger(int64_t verboseLevel) {
    // The atomic is created with Info and then immediately set to the configured level. It is
    // shared with every TAccessLog handed out later.
    atomLevel = std::make_shared<std::atomic<int>>(static_cast<int>(ELevel::Info));
    atomLevel->store(static_cast<int>(selectLoggerLevel(verboseLevel)));
    structuredLog = std::make_shared<detail::TStructuredLogger>(fileLoggerParameters, consoleFd_);
}

void TLogger::write(ELevel level, std::string_view msg, std::span<const TLogField> fields,
                    const std::source_location& loc) const {
    // Before InitLogger, structuredLog is empty and the record is silently dropped.
    if (structuredLog) structuredLog->Write(level, msg, fields, loc);
}

void TLogger::Panic(std::string_view msg, std::source_location loc) const {
    // The process aborts even when Panic is below the configured level and nothing was logged.
    if (Enabled(ELevel::Panic)) write(ELevel::Panic, msg, {}, loc);
    std::abort();
}

void TLogger::Fatal(std::string_view msg, std::source_location loc) const {
    if (Enabled(ELevel::Fatal)) write(ELevel::Fatal, msg, {}, loc);
    // Other threads may still be logging; static destructors must not run under them.
    std::_Exit(1);
}

std::optional<TAccessLog> TLogger::GetMiddlewareLogInstance(bool withReferer,
                                                            bool withUserAgent) const {
    // Returns nothing before InitLogger. After that, the access log shares this logger's writer
    // and level.
    if (!structuredLog) return std::nullopt;
    return TAccessLog(structuredLog, atomLevel, withReferer, withUserAgent);
}

TAccessLog::TAccessLog(std::shared_ptr<detail::TStructuredLogger> log,
                       std::shared_ptr<std::atomic<int>> level, bool withReferer,
                       bool withUserAgent)
    : log_(std::move(log)),
      level_(std::move(level)),
      withReferer_(withReferer),
      withUserAgent_(withUserAgent) {}

void TAccessLog::Served(const TServedRecord& r, std::source_location loc) const {
    // A relaxed load is enough because only the level value itself is read. Requests are dropped
    // when the configured level is above Info.
    if (static_cast<int>(ELevel::Info) < level_->load(std::memory_order_relaxed)) return;
    // Eight slots cover the six fixed fields plus the two optional ones.
    TLogField fields[8];
    size_t n = 0;
    fields[n++] = {"proto", r.proto};
    fields[n++] = {"path", r.path};
    fields[n++] = {"reqId", r.reqId};
    fields[n++] = {"lat", r.latSeconds};
    fields[n++] = {"status", static_cast<int64_t>(r.status)};
    fields[n++] = {"size", r.size};
    // Empty referer and user-agent values are left out even when they are enabled.
    if (withReferer_ && !r.referer.empty()) fields[n++] = {"ref", r.referer};
    if (withUserAgent_ && !r.userAgent.empty()) fields[n++] = {"ua", r.userAgent};
    log_->Write(ELevel::Info, "Served", std::span<const TLogField>(fields, n), loc);
}

void TLogger::UpdateVerboseLevel(int64_t verboseLevel) {
    // Without InitLogger there is no atomic to update, and the call does nothing.
    if (atomLevel) atomLevel->store(static_cast<int>(selectLoggerLevel(verboseLevel)));
}

void TLogger::UpdateFileConfig(std::string filePath, int64_t splitSize, int64_t backupFiles,
                               int64_t maxAge, int64_t verboseLevel) {
    if (fileLoggerParameters) {
        // The writer's mutex makes the four settings change together with respect to Write.
        fileLoggerParameters->SetAll(std::move(filePath), splitSize, backupFiles, maxAge);
    }
    UpdateVerboseLevel(verboseLevel);
}

void TLogger::UpdateFilePath(std::string filePath) {
    // Takes effect at the next record. The old file stays where it is.
    if (fileLoggerParameters) fileLoggerParameters->SetFilename(std::move(filePath));
}

void TLogger::UpdateSplitSize(int64_t splitSize) {
    // The new size limit applies from the next Write check onward.
    if (fileLoggerParameters) fileLoggerParameters->SetMaxSizeMB(splitSize);
}

void TLogger::UpdateBackupFiles(int64_t backupFiles) {
    // Read the next time a rotation starts a pruning pass.
    if (fileLoggerParameters) fileLoggerParameters->SetMaxBackups(backupFiles);
}

void TLogger::UpdateMaxAge(int64_t maxAge) {
    // Read the next time a rotation starts a pruning pass.
    if (fileLoggerParameters) fileLoggerParameters->SetMaxAgeDays(maxAge);
}

}  // namespace WLogger
