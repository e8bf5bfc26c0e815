#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace QuorvaneFuzz {

// One input in, 0 out; a broken invariant aborts through Require.
using TEntry = int (*)(const uint8_t* data, size_t size);

struct TTarget {
    std::string_view Name;  // also the folder of its corpus and of its regressions
    TEntry Entry;
};

// Called from a static initialiser of each target's file, so that a fuzzer executable (one
// target) and the regression test (every target that is built) find the same entry points.
bool Register(std::string_view name, TEntry entry);
std::span<const TTarget> Targets();

// Prints what broke and aborts, which libFuzzer and the regression test both report as a crash.
[[noreturn]] void Fail(std::string_view what);

inline void Require(bool condition, std::string_view what) {
    if (!condition) Fail(what);
}

}  // namespace QuorvaneFuzz
