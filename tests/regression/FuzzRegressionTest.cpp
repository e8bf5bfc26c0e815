#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/Registry.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> targetNames() {
    std::vector<std::string> names;
    for (const QuorvaneFuzz::TTarget& t : QuorvaneFuzz::Targets()) names.emplace_back(t.Name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<fs::path> inputsOf(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzRegression : public ::testing::TestWithParam<std::string> {};

// A broken invariant or a sanitizer report aborts the process, so the input being replayed is
// named on standard error first.
TEST_P(FuzzRegression, ReplaysSeedsAndKeptInputs) {
    const auto targets = QuorvaneFuzz::Targets();
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const auto& t) { return t.Name == GetParam(); });
    ASSERT_NE(target, targets.end());

    const fs::path fuzz = fs::path(QUORVANE_SOURCE_DIR) / "fuzz";
    const std::vector<fs::path> seeds = inputsOf(fuzz / "corpus" / GetParam());
    EXPECT_FALSE(seeds.empty()) << "every target has a seed corpus";
    std::vector<fs::path> inputs = seeds;
    const std::vector<fs::path> kept = inputsOf(fuzz / "regressions" / GetParam());
    inputs.insert(inputs.end(), kept.begin(), kept.end());

    for (const fs::path& file : inputs) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::cerr << "replaying " << file.string() << std::endl;
        EXPECT_EQ(target->Entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(targetNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
