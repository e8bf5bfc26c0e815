/*
 * Keeps process-wide counters and renders them, together with figures read from /proc, as
 * Prometheus text. The registry maps each metric name to one family that holds either a plain
 * counter or a labelled vector whose series are created on first use. Families, series and the
 * registry itself are never erased or destroyed, so callers can keep the returned references.
 * Render snapshots the families under the registry lock, reads the process stats after releasing
 * it, and sorts every block by name before joining them. A conflicting registration gets a working
 * counter that is never exposed.
 */
#include "HMetrics/Metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace HMetrics {
namespace {

void appendHelpEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

// Label values sit inside double quotes, so the quote itself is escaped as well as backslash and
// newline; for example a"b becomes a\"b.
void appendLabelValueEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

// Writes the two comment lines that precede a metric's samples, for example "# HELP requests_total
// <help>" and "# TYPE requests_total counter".
void appendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    appendHelpEscaped(out, help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Orders stored label values against the values a caller passes, so a lookup builds no strings.
struct TLabelLess {
    using is_transparent = void;
    // A and B may each be a vector of std::string or of std::string_view. Elements are compared as
    // views, so a stored key and a caller's view key sort the same way, and find() accepts either.
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](std::string_view x, std::string_view y) { return x < y; });
    }
};

class TCounterVecImpl final : public TCounterVec {
  public:
    explicit TCounterVecImpl(std::vector<std::string> labelNames)
        : labelNames_(std::move(labelNames)) {}

    // A call with too few values fills the rest with empty values; extra values are ignored:
    // every series of a family carries exactly its label names.
    TCounter& WithLabelValues(std::initializer_list<std::string_view> values) override {
        const std::size_t n = labelNames_.size();
        // Example with label names {"a","b"}: values {"x"} give the key {"x",""}, and
        // {"x","y","z"} give {"x","y"}.
        std::vector<std::string_view> key(values.begin(),
                                          values.begin() + std::min(values.size(), n));
        key.resize(n);
        {
            // Fast path: an existing series is found under a shared lock, so concurrent lookups do
            // not serialize.
            std::shared_lock lock(mu_);
            if (auto it = series_.find(key); it != series_.end()) return *it->second;
        }
        std::unique_lock lock(mu_);
        // The lookup is repeated under the exclusive lock because another thread may have added
        // the same key after the shared lock was released.
        auto it = series_.find(key);
        if (it == series_.end()) {
            // The key's views point into the caller's arguments, so they are copied into owned
            // strings before they are stored.
            it = series_
                     .emplace(std::vector<std::string>(key.begin(), key.end()),
                              std::make_unique<TCounter>())
                     .first;
        }
        return *it->second;
    }

    const std::vector<std::string>& LabelNames() const { return labelNames_; }

    // Writes one sample line per series in key order, for example name{a="x",b="y"} 5. A family
    // without label names has empty keys and prints just "name 5".
    void RenderSeries(std::string& out, std::string_view name) const {
        std::shared_lock lock(mu_);
        for (const auto& [values, counter] : series_) {
            out += name;
            if (!values.empty()) {
                out += '{';
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (i) out += ',';
                    out += labelNames_[i];
                    out += "=\"";
                    appendLabelValueEscaped(out, values[i]);
                    out += '"';
                }
                out += '}';
            }
            out += ' ';
            fmt::format_to(std::back_inserter(out), "{}\n", counter->Value());
        }
    }

    // Lets Render skip a labelled family that has no series yet, header included.
    bool Empty() const {
        std::shared_lock lock(mu_);
        return series_.empty();
    }

  private:
    const std::vector<std::string> labelNames_;
    // Guards series_ only; the counters are atomic and are incremented without it.
    mutable std::shared_mutex mu_;
    // Series live behind unique_ptr so references stay valid however the map grows.
    std::map<std::vector<std::string>, std::unique_ptr<TCounter>, TLabelLess> series_;
};

// Exactly one of counter and vec is set, depending on whether Counter or CounterVec created the
// entry.
struct TFamily {
    std::string help;
    std::unique_ptr<TCounter> counter;     // a counter without labels
    std::unique_ptr<TCounterVecImpl> vec;  // or a labelled family
};

// What /proc tells about this process at the moment of a scrape.
struct TProcessStats {
    std::optional<double> cpuSeconds;
    std::optional<double> residentBytes;
    std::optional<double> virtualBytes;
    std::optional<double> openFds;
    std::optional<double> maxFds;
    std::optional<double> startTimeSeconds;
};

// Reads a whole file into memory and returns nullopt when it cannot be opened. A read error just
// ends the text early.
std::optional<std::string> readSmallFile(const char* path) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return std::nullopt;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

std::optional<double> bootTimeSeconds() {
    auto stat = readSmallFile("/proc/stat");
    if (!stat) return std::nullopt;
    // btime is never the first line, so the leading newline anchors the key; 7 is the length of
    // "\nbtime ", which places sscanf at the number.
    auto pos = stat->find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    unsigned long long btime = 0;
    if (std::sscanf(stat->c_str() + pos + 7, "%llu", &btime) != 1) return std::nullopt;
    return static_cast<double>(btime);
}

TProcessStats readProcessStats() {
    TProcessStats s;
    // /proc gives CPU and start times in clock ticks and resident size in pages; these two values
    // convert them to seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));

    if (auto stat = readSmallFile("/proc/self/stat")) {
        // The command name may hold spaces and parentheses; the fields follow the last ')'.
        auto close = stat->rfind(')');
        if (close != std::string::npos) {
            unsigned long utime = 0, stime = 0, vsize = 0;
            unsigned long long starttime = 0;
            long rss = 0;
            // Counting from the state field after ')', the format reads fields 14 and 15 (user and
            // system ticks), 22 (start ticks after boot), 23 (virtual bytes) and 24 (resident
            // pages). Fields marked %* are parsed but not stored.
            int got = std::sscanf(stat->c_str() + close + 1,
                                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d "
                                  "%*d %*d %*d %*d %llu %lu %ld",
                                  &utime, &stime, &starttime, &vsize, &rss);
            // All five values must parse, so a partial match leaves every figure unset instead of
            // mixing in zeros. Example: utime 150 plus stime 100 at 100 ticks per second gives 2.5
            // CPU seconds.
            if (got == 5 && ticks > 0) {
                s.cpuSeconds = static_cast<double>(utime + stime) / ticks;
                s.virtualBytes = static_cast<double>(vsize);
                s.residentBytes = static_cast<double>(rss) * pageSize;
                if (auto boot = bootTimeSeconds()) {
                    // Example: btime 1000 and starttime 500 ticks at 100 per second give a start
                    // time of 1005 seconds since the epoch.
                    s.startTimeSeconds = *boot + static_cast<double>(starttime) / ticks;
                }
            }
        }
    }

    if (DIR* dir = opendir("/proc/self/fd")) {
        int count = 0;
        while (dirent* e = readdir(dir)) {
            // Skips "." and ".."; descriptor entries have numeric names.
            if (e->d_name[0] != '.') ++count;
        }
        closedir(dir);
        s.openFds = count - 1;  // the descriptor of the listing itself
    }

    rlimit lim{};
    // Reports the soft limit, which is the one enforced when new descriptors are opened.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = static_cast<double>(lim.rlim_cur);
    return s;
}

class TRegistryImpl final : public TRegistry {
  public:
    // Every call with this name returns the same counter; the help text passed by later calls is
    // ignored.
    TCounter& Counter(std::string_view name, std::string_view help) override {
        std::lock_guard lock(mu_);
        auto it = families_.find(name);
        if (it == families_.end()) {
            TFamily f{std::string(help), std::make_unique<TCounter>(), nullptr};
            it = families_.emplace(std::string(name), std::move(f)).first;
        }
        if (it->second.counter) return *it->second.counter;
        // The name already holds a labelled family; the first registration stays exposed.
        return *strayCounters_.emplace_back(std::make_unique<TCounter>());
    }

    // A vector is shared only when the requested label names equal the registered ones in the same
    // order. Otherwise, including when the name holds a plain counter, the caller gets a private,
    // unexposed vector.
    TCounterVec& CounterVec(std::string_view name, std::string_view help,
                            std::initializer_list<std::string_view> labelNames) override {
        std::lock_guard lock(mu_);
        auto it = families_.find(name);
        if (it == families_.end()) {
            TFamily f{std::string(help), nullptr,
                      std::make_unique<TCounterVecImpl>(
                          std::vector<std::string>(labelNames.begin(), labelNames.end()))};
            it = families_.emplace(std::string(name), std::move(f)).first;
        }
        if (TCounterVecImpl* vec = it->second.vec.get()) {
            const auto& have = vec->LabelNames();
            if (std::equal(have.begin(), have.end(), labelNames.begin(), labelNames.end())) {
                return *vec;
            }
        }
        return *strayVecs_.emplace_back(std::make_unique<TCounterVecImpl>(
            std::vector<std::string>(labelNames.begin(), labelNames.end())));
    }

    std::string Render() const override {
        // Each block is one metric's full text, keyed by its name. The views stay valid after the
        // lock is released because families_ never erases an entry and the process metric names
        // are literals.
        std::vector<std::pair<std::string_view, std::string>> blocks;
        {
            std::lock_guard lock(mu_);
            for (const auto& [name, family] : families_) {
                std::string text;
                if (family.counter) {
                    appendHeader(text, name, family.help, "counter");
                    fmt::format_to(std::back_inserter(text), "{} {}\n", name,
                                   family.counter->Value());
                } else if (!family.vec->Empty()) {
                    appendHeader(text, name, family.help, "counter");
                    family.vec->RenderSeries(text, name);
                }
                if (!text.empty()) blocks.emplace_back(name, std::move(text));
            }
        }

        // This is read after the registry lock is released, so the file and directory reads do not
        // hold up registrations.
        const TProcessStats stats = readProcessStats();
        auto add = [&](std::string_view name, std::string_view help, std::string_view type,
                       const std::optional<double>& value) {
            // A figure that /proc could not supply is left out instead of being rendered as zero.
            if (!value) return;
            std::string text;
            appendHeader(text, name, help, type);
            fmt::format_to(std::back_inserter(text), "{} {}\n", name, *value);
            blocks.emplace_back(name, std::move(text));
        };
        add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            "counter", stats.cpuSeconds);
        add("process_max_fds", "Maximum number of open file descriptors.", "gauge", stats.maxFds);
        add("process_open_fds", "Number of open file descriptors.", "gauge", stats.openFds);
        add("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
            stats.residentBytes);
        add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            "gauge", stats.startTimeSeconds);
        add("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
            stats.virtualBytes);

        // Families come out of the map already sorted, but the process metrics are appended after
        // them. The sort interleaves both so the whole output is ordered by name, and because it
        // is stable, equal names keep their insertion order.
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out;
        for (const auto& block : blocks) out += block.second;
        return out;
    }

  private:
    // Guards families_ and both stray lists. During Render a labelled family's own lock is taken
    // while this one is held.
    mutable std::mutex mu_;
    // std::less<> lets find() take a string_view without building a std::string.
    std::map<std::string, TFamily, std::less<>> families_;
    // Handed out on a conflicting request so the caller still works; never exposed.
    std::vector<std::unique_ptr<TCounter>> strayCounters_;
    std::vector<std::unique_ptr<TCounterVecImpl>> strayVecs_;
};

// Never destroyed: storage and driver threads may still count while the process exits.
template <class T>
class TNoDestructor {
  public:
    // Builds T in place in the raw buffer. No destructor is declared that would run ~T, so the
    // object lives until the process ends.
    TNoDestructor() { ::new (static_cast<void*>(storage_)) T(); }
    // std::launder is needed to reach the object created by placement new through a pointer
    // derived from the byte buffer.
    T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

TRegistry& DefaultRegistry() {
    // A function-local static is initialized exactly once, thread-safely, on the first call; every
    // later call returns the same registry.
    static TNoDestructor<TRegistryImpl> registry;
    return registry.Get();
}

}  // namespace HMetrics
