/*
 * Checks the text exposition of the HMetrics registry: HELP, TYPE and sample lines, escaping, one
 * registration per name, increments from several threads, process metrics and the order of
 * families. All tests share DefaultRegistry, so each one uses its own test_ names. Assertions look
 * at one family's block or one sample rather than the whole output. familyBlock and sampleValue
 * find those parts by searching the rendered text.
 */
#include "HMetrics/Metrics.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using HMetrics::DefaultRegistry;

// The exposition block of one family: its HELP line up to the next family's HELP line.
std::string familyBlock(const std::string& text, const std::string& name) {
    // The space after the name keeps a name from matching a longer name that begins with it.
    auto start = text.find("# HELP " + name + " ");
    if (start == std::string::npos) return {};
    // The search starts at start + 1 to skip this family's own HELP line; if none follows, the
    // block runs to the end of the text.
    auto end = text.find("# HELP ", start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The sample value of a family without labels.
double sampleValue(const std::string& text, const std::string& name) {
    // The leading newline anchors the name at the start of a line, and the trailing space excludes
    // labelled series and longer names. -1 marks a missing sample, which fails the later checks
    // for a value of at least 0.
    auto pos = text.find("\n" + name + " ");
    if (pos == std::string::npos) return -1;
    // pos is at the newline, so the number starts after the newline, the name and the space: pos +
    // name.size() + 2.
    return std::strtod(text.c_str() + pos + name.size() + 2, nullptr);
}

TEST(HMetricsTest, CounterAndFamilyExposition) {
    auto& counter = DefaultRegistry().Counter("test_plain_total", "Plain counter help");
    counter.Inc();
    counter.Inc();
    auto& family =
        DefaultRegistry().CounterVec("test_family_total", "Family help", {"clientID", "filename"});
    // press2 is created first, yet the expected block lists line1 first, so series are not exposed
    // in creation order; line1 was incremented twice and shows 2.
    family.WithLabelValues({"press2", "/srv/b.jsonl"}).Inc();
    family.WithLabelValues({"line1", "/srv/a.csv"}).Inc();
    family.WithLabelValues({"line1", "/srv/a.csv"}).Inc();
    // A family with no series yet is not exposed, as it has nothing to say.
    DefaultRegistry().CounterVec("test_unused_total", "Never used", {"clientID"});

    const std::string text = DefaultRegistry().Render();
    EXPECT_EQ(familyBlock(text, "test_plain_total"),
              "# HELP test_plain_total Plain counter help\n"
              "# TYPE test_plain_total counter\n"
              "test_plain_total 2\n");
    EXPECT_EQ(familyBlock(text, "test_family_total"),
              "# HELP test_family_total Family help\n"
              "# TYPE test_family_total counter\n"
              "test_family_total{clientID=\"line1\",filename=\"/srv/a.csv\"} 2\n"
              "test_family_total{clientID=\"press2\",filename=\"/srv/b.jsonl\"} 1\n");
    EXPECT_EQ(text.find("test_unused_total"), std::string::npos);
}

// The C++ literals double every backslash. The rendered help must read Back\\slash and\nnewline,
// and in the label value a backslash, a quote and a newline become \\, \" and \n.
TEST(HMetricsTest, HelpAndLabelValuesAreEscaped) {
    auto& family =
        DefaultRegistry().CounterVec("test_escape_total", "Back\\slash and\nnewline", {"v"});
    family.WithLabelValues({"a\\b\"c\nd"}).Inc();
    const std::string text = DefaultRegistry().Render();
    EXPECT_EQ(familyBlock(text, "test_escape_total"),
              "# HELP test_escape_total Back\\\\slash and\\nnewline\n"
              "# TYPE test_escape_total counter\n"
              "test_escape_total{v=\"a\\\\b\\\"c\\nd\"} 1\n");
}

// Asking again for the same name and the same kind returns the same object, and the help given the
// second time is ignored.
TEST(HMetricsTest, OneRegistrationPerName) {
    auto& registry = DefaultRegistry();
    EXPECT_EQ(&registry, &DefaultRegistry());

    auto& c1 = registry.Counter("test_once_total", "first help");
    auto& c2 = registry.Counter("test_once_total", "second help");
    EXPECT_EQ(&c1, &c2);

    auto& v1 = registry.CounterVec("test_once_vec_total", "vec help", {"clientID"});
    auto& v2 = registry.CounterVec("test_once_vec_total", "other help", {"clientID"});
    EXPECT_EQ(&v1, &v2);
    // The same label values give the same series, and different values give different series.
    EXPECT_EQ(&v1.WithLabelValues({"x"}), &v2.WithLabelValues({"x"}));
    EXPECT_NE(&v1.WithLabelValues({"x"}), &v1.WithLabelValues({"y"}));

    // Conflicting requests get a working object, but the first registration stays exposed.
    auto& wrongKind = registry.CounterVec("test_once_total", "vec now", {"l"});
    wrongKind.WithLabelValues({"z"}).Inc();
    auto& wrongLabels = registry.CounterVec("test_once_vec_total", "vec help", {"other"});
    EXPECT_NE(&wrongLabels, &v1);
    wrongLabels.WithLabelValues({"w"}).Inc();
    auto& wrongCounter = registry.Counter("test_once_vec_total", "plain now");
    wrongCounter.Inc();

    const std::string text = registry.Render();
    EXPECT_EQ(familyBlock(text, "test_once_total"),
              "# HELP test_once_total first help\n"
              "# TYPE test_once_total counter\n"
              "test_once_total 0\n");
    // The x and y series exist with the value 0 only because WithLabelValues created them above; z
    // and w from the conflicting objects are absent, as is any increment of test_once_total.
    EXPECT_EQ(familyBlock(text, "test_once_vec_total"),
              "# HELP test_once_vec_total vec help\n"
              "# TYPE test_once_vec_total counter\n"
              "test_once_vec_total{clientID=\"x\"} 0\n"
              "test_once_vec_total{clientID=\"y\"} 0\n");
}

// Four threads register the same family at the same time. Each one increments its own series 20000
// times, a shared series fetched on every iteration, and a plain counter looked up on every
// iteration. The expected totals are 20000 for each own series and 80000 for the shared series and
// for the plain counter.
TEST(HMetricsTest, ConcurrentIncrementsAndRegistrationsAreCounted) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto& vec = DefaultRegistry().CounterVec("test_threads_total", "help", {"client"});
            auto& own = vec.WithLabelValues({"client" + std::to_string(t)});
            for (int i = 0; i < kIncrements; ++i) {
                own.Inc();
                vec.WithLabelValues({"shared"}).Inc();
                DefaultRegistry().Counter("test_threads_plain_total", "help").Inc();
            }
        });
    }
    for (auto& th : threads) th.join();

    auto& vec = DefaultRegistry().CounterVec("test_threads_total", "help", {"client"});
    EXPECT_EQ(vec.WithLabelValues({"shared"}).Value(), uint64_t{kThreads * kIncrements});
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(vec.WithLabelValues({"client" + std::to_string(t)}).Value(),
                  uint64_t{kIncrements});
    }
    EXPECT_EQ(DefaultRegistry().Counter("test_threads_plain_total", "help").Value(),
              uint64_t{kThreads * kIncrements});
}

TEST(HMetricsTest, ProcessMetricsAndFamiliesInNameOrder) {
    // b is registered before a, so the order check below shows that families are sorted by name,
    // not by registration.
    DefaultRegistry().Counter("test_order_b_total", "b").Inc();
    DefaultRegistry().Counter("test_order_a_total", "a").Inc();
    const std::string text = DefaultRegistry().Render();

    struct TProcessMetric {
        const char* name;
        const char* help;
        const char* type;
    };
    // Six process metrics, each with its exact help text and type.
    const TProcessMetric expected[] = {
        {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
         "counter"},
        {"process_max_fds", "Maximum number of open file descriptors.", "gauge"},
        {"process_open_fds", "Number of open file descriptors.", "gauge"},
        {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge"},
        {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
         "gauge"},
        {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge"},
    };
    for (const auto& m : expected) {
        SCOPED_TRACE(m.name);
        const std::string name = m.name;
        // The HELP line, the TYPE line and the start of the unlabelled sample must follow one
        // another directly.
        EXPECT_NE(text.find("# HELP " + name + " " + m.help + "\n# TYPE " + name + " " + m.type +
                            "\n" + name + " "),
                  std::string::npos);
        EXPECT_GE(sampleValue(text, name), 0);
    }
    EXPECT_GT(sampleValue(text, "process_open_fds"), 2);
    EXPECT_GE(sampleValue(text, "process_max_fds"), sampleValue(text, "process_open_fds"));
    EXPECT_GT(sampleValue(text, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sampleValue(text, "process_virtual_memory_bytes"),
              sampleValue(text, "process_resident_memory_bytes"));
    EXPECT_GT(sampleValue(text, "process_start_time_seconds"), 1.5e9);

    std::vector<std::string> names;
    // Adding 7 skips "# TYPE ", so each entry is the family name up to the next space.
    for (auto pos = text.find("# TYPE "); pos != std::string::npos;
         pos = text.find("# TYPE ", pos + 1)) {
        names.push_back(text.substr(pos + 7, text.find(' ', pos + 7) - pos - 7));
    }
    // Sorted with no equal neighbours means strictly ascending, so each family appears once and
    // the process_ families take their place among the test_ ones.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
