/*
 * Checks two path helpers: splitTree, which turns a slash path into its elements after collapsing
 * repeated slashes and resolving "." and ".." segments, and parseTree, which builds one template
 * value per element holding its name, a JSON body that points at that element's level, and whether
 * it is the last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WServerAPI/ServerAPI.hpp"

namespace {

using Elems = std::vector<std::string>;

// The edge cases: the root alone gives one empty element, an empty path gives ".", a relative path
// keeps a leading "..", and ".." cannot climb above the root.
TEST(SplitTree, ElementsWithoutTheRoot) {
    struct {
        std::string path;
        Elems want;
    } cases[] = {
        {"/Home/Data/2024/", {"Home", "Data", "2024"}},
        {"/Home/Data/2024", {"Home", "Data", "2024"}},
        {"//Home/./Data/x/../2024/", {"Home", "Data", "2024"}},
        {"/Home/", {"Home"}},
        {"/", {""}},
        {"", {"."}},
        {"a/b", {"a", "b"}},
        {"../a", {"..", "a"}},
        {"/Home/../..", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(WServerAPI::splitTree(c.path), c.want) << c.path;

    // A path as long as a request body may make it is split without a recursion per element.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "/a";
    // Each "/a" adds exactly one element, so the count must equal the loop's 200000 iterations.
    EXPECT_EQ(WServerAPI::splitTree(deep).size(), 200000u);
}

TEST(ParseTree, EachElementNavigatesToItsOwnLevel) {
    auto heads = WServerAPI::parseTree("/Home/Data/2024/", "data");
    ASSERT_TRUE(heads.ok());
    ASSERT_EQ(heads->size(), 3u);
    const char* names[] = {"Home", "Data", "2024"};
    // Each Path is the prefix up to and including that element, with a trailing slash; DirID is
    // passed through unchanged to every level.
    const char* bodies[] = {R"({"Path":"/Home/","DirID":"data"})",
                            R"({"Path":"/Home/Data/","DirID":"data"})",
                            R"({"Path":"/Home/Data/2024/","DirID":"data"})"};
    for (size_t i = 0; i < 3; ++i) {
        const HTemplate::TValue& h = heads.value()[i];
        EXPECT_EQ(*h.Field("Name")->Text(), names[i]);
        EXPECT_EQ(*h.Field("BodyResponse")->Text(), bodies[i]);
        EXPECT_EQ(*h.Field("IsLast")->Bool(), i == 2);
    }
    auto escaped = WServerAPI::parseTree("/Home/<b>/", "d&");
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(*escaped.value()[1].Field("BodyResponse")->Text(),
              R"({"Path":"/Home/\u003cb\u003e/","DirID":"d\u0026"})");
}

}  // namespace
