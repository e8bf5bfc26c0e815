/*
 * Holds the registered fuzz targets in a function-local static, so static initialisers in other
 * files can register in any order, and aborts with a message when an invariant breaks.
 */
#include "common/Registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace QuorvaneFuzz {
namespace {

std::vector<TTarget>& registry() {
    static std::vector<TTarget> targets;
    return targets;
}

}  // namespace

bool Register(std::string_view name, TEntry entry) {
    registry().push_back({name, entry});
    return true;
}

std::span<const TTarget> Targets() {
    return registry();
}

void Fail(std::string_view what) {
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace QuorvaneFuzz
