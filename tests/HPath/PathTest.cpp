/*
 * Table checks of HPath::Clean and HPath::Base; each case pairs an input with its expected result,
 * and any failure names the input.
 */
#include "HPath/Path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TPathCase {
    std::string in;
    std::string out;
};

TEST(Path, Clean) {
    // Empty input gives ".". Repeated slashes collapse, "." elements drop, and ".." removes the
    // element before it. A ".." that cannot be resolved stays on a relative path and vanishes at
    // the root. Names that merely start with dots are kept as they are.
    const std::vector<TPathCase> cases = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "/"},
        {"a", "a"},
        {"data//2024/./x/", "data/2024/x"},
        {"/srv/records/", "/srv/records"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"a/b/..", "a"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"/../a", "/a"},
        {"/..", "/"},
        {"/a/b/../../..", "/"},
        {"./a/./b/.", "a/b"},
        {"a/.../b", "a/.../b"},
        {"..a/b", "..a/b"},
    };
    for (const TPathCase& c : cases)
        EXPECT_EQ(HPath::Clean(c.in), c.out) << "input: \"" << c.in << '"';
}

TEST(Path, Base) {
    // Base returns the last element of the cleaned path, so a trailing slash is ignored and "a/.."
    // gives ".".
    const std::vector<TPathCase> cases = {
        {"", "."},
        {"/", "/"},
        {"a", "a"},
        {"/srv/records/line1", "line1"},
        {"/srv/records/line1/", "line1"},
        {"data/2024/../file.csv", "file.csv"},
        {"a/..", "."},
        {"/..", "/"},
    };
    for (const TPathCase& c : cases)
        EXPECT_EQ(HPath::Base(c.in), c.out) << "input: \"" << c.in << '"';
}

}  // namespace
