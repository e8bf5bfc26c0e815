// Hand-off rate of the bounded queue between one producer and one consumer thread.
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "HCollectionBus/CollectionBus.hpp"

namespace {

// The consumer loops until Receive returns an empty result; Close comes after the timed loop so
// the thread can end, and join waits for it before the counters are set.
void BM_DriverChanHandOff(benchmark::State& state) {
    HCollectionBus::DriverChan chan;
    std::thread consumer([&] {
        while (auto item = chan.Receive()) benchmark::DoNotOptimize(item->size());
    });
    for (auto _ : state) chan.Send(HCollectionBus::TPayload());
    chan.Close();
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the timing thread's CPU time would leave out the consumer's work and
// any waiting; MinTime runs it for at least one second.
BENCHMARK(BM_DriverChanHandOff)->UseRealTime()->MinTime(1.0);

void BM_CollectBUSHandOff(benchmark::State& state) {
    HCollectionBus::TCollectBUS bus;
    std::thread consumer([&] {
        while (auto item = bus.Receive()) benchmark::DoNotOptimize(item->Data.Buffer.size());
    });
    for (auto _ : state) bus.Send(HCollectionBus::TCollectProtocol{});
    bus.Close();
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectBUSHandOff)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
