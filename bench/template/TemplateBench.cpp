// Parse and render the explorer's three templates with a listing of 500 entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "HTemplate/Template.hpp"

namespace {

using HTemplate::TList;
using HTemplate::TRecord;
using HTemplate::TValue;

// TEMPLATE_DIR is a build-time string joined to each name by literal concatenation; the three
// files are parsed into one set.
const std::vector<std::string> kFiles = {TEMPLATE_DIR "/NavCard.html",
                                         TEMPLATE_DIR "/HeadTreeFiles.html",
                                         TEMPLATE_DIR "/BodyFiles.html"};

// Builds the page data: three breadcrumb heads, plus entries rows in which every tenth row, from
// row 0, is a folder, so 500 entries give 50 folders and 450 files.
TValue listing(int entries) {
    TList heads;
    const char* crumbs[] = {"Home", "Data", "2024"};
    std::string path = "/";
    for (int i = 0; i < 3; ++i) {
        // The path grows by one crumb per step and ends at "/Home/Data/2024/" on the last head,
        // the only head with IsLast true.
        path += std::string(crumbs[i]) + "/";
        heads.emplace_back(
            TRecord{{"Name", crumbs[i]},
                    {"BodyResponse", fmt::format(R"({{"Path":"{}","DirID":"data"}})", path)},
                    {"IsLast", i == 2}});
    }
    TList files;
    for (int i = 0; i < entries; ++i) {
        bool dir = i % 10 == 0;
        // Row 10 is named "day 010" and row 7 "part_0007.txt".
        std::string name = dir ? fmt::format("day {:03}", i) : fmt::format("part_{:04}.txt", i);
        files.emplace_back(
            TRecord{{"Name", name},
                    {"ModificationTime", "14-03-2024 09:26"},
                    {"Size", dir ? "4.00 Kb" : "976.56 Kb"},
                    {"BodyResponse",
                     fmt::format(R"({{"Path":"/Home/Data/2024/{}/","DirID":"data"}})", name)},
                    {"FilePath", "/Home/Data/2024/" + name},
                    {"DirID", "data"},
                    {"IsDir", dir},
                    {"IsLast", i == entries - 1}});
    }
    return TRecord{{"HeadTrees", std::move(heads)},
                   {"ReturnButton", R"({"Path":"/Home/Data/","DirID":"data"})"},
                   {"ContainFile", true},
                   {"BodyFiles", std::move(files)}};
}

HTemplate::TTemplateSet parse() {
    HTemplate::TTemplateSet set;
    // The helper prefixes "/rec" to the text of its first argument, so "/Home" becomes
    // "/rec/Home".
    set.Func("basePath", [](std::span<const TValue> args) -> HError::TResult<TValue> {
        return TValue("/rec" + *args[0].Text());
    });
    // A failure throws, which ends the benchmark program rather than timing a broken set.
    if (auto r = set.ParseFiles(kFiles); !r) throw std::runtime_error(r.error().Error());
    return set;
}

// The sink only adds up chunk sizes, so no output buffer is timed; the result is the page length
// in bytes.
size_t render(const HTemplate::TTemplateSet& set, const TValue& data) {
    size_t bytes = 0;
    auto r = set.Execute("NavCard", data, [&](std::string_view s) {
        bytes += s.size();
        return true;
    });
    if (!r) throw std::runtime_error(r.error().Error());
    return bytes;
}

// What one explorer request costs the engine: read and parse the files, escape, render.
void BM_ParseAndRender(benchmark::State& state) {
    // The data are built before the loop, so only parsing and rendering are timed.
    TValue data = listing(static_cast<int>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        HTemplate::TTemplateSet set = parse();
        bytes = render(set, data);
        benchmark::DoNotOptimize(bytes);
    }
    // Every iteration renders the same data, so the last page length stands for all of them.
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseAndRender)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_RenderOnly(benchmark::State& state) {
    TValue data = listing(static_cast<int>(state.range(0)));
    // The set is parsed once, outside the loop, so this figure is rendering alone.
    HTemplate::TTemplateSet set = parse();
    for (auto _ : state) benchmark::DoNotOptimize(render(set, data));
}
BENCHMARK(BM_RenderOnly)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        HTemplate::TTemplateSet set = parse();
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

// Building the data, for comparison: the explorer does this too on each request.
void BM_BuildListing(benchmark::State& state) {
    // Takes the same argument, 500 entries, as the render benchmarks.
    for (auto _ : state) benchmark::DoNotOptimize(listing(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BuildListing)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
