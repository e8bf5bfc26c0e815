#include "store/store.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Store, StartsAtZero) {
    EXPECT_EQ(store::Store.DataReceived(), 0);
    EXPECT_EQ(store::Store.DataWritten(), 0);
}

TEST(Store, ConcurrentIncrementsAreNotLost) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100000;
    // A local TStore keeps the shared global counters untouched, so StartsAtZero holds whichever
    // order the tests run in.
    store::TStore counts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counts, t] {
            for (int i = 0; i < kPerThread; ++i) {
                counts.IncDataReceived();
                // Half the threads also write, so the two counts must stay independent.
                if (t % 2 == 0) counts.IncdataWritten();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // Threads 0, 2, 4 and 6 also write: 8 × 100000 = 800000 received and 4 × 100000 = 400000
    // written, with the products formed in int64_t.
    EXPECT_EQ(counts.DataReceived(), int64_t{kThreads} * kPerThread);
    EXPECT_EQ(counts.DataWritten(), int64_t{kThreads / 2} * kPerThread);
}

}  // namespace
