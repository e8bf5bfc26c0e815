// The per-message work of the modules between the two queues, without the network: what a
// GENERIC and a VRAX client add to every message on top of the broker and the disk.

#include <string>

#include <benchmark/benchmark.h>

#include "WCollectionModules/WAnalyzerModules/AnalyzerModules.hpp"
#include "WCollectionModules/WGenericModules/GenericModules.hpp"

namespace {

std::string vraxFrame(size_t size) {
    std::string head =
        R"({"timestamp":"2024-03-05T09:15:42.123Z","meta":{"model":"VX-200","eqpSerialNumber":"SN0042"},)"
        R"("analyzers":[{"name":"pressure","unit":"hPa","value":1013.2,"pad":")";
    std::string tail = "\"}]}";
    return head +
           std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0,
                       'x') +
           tail;
}

void BM_GenericStamp(benchmark::State& state) {
    char out[24];
    for (auto _ : state) {
        WGenericModules::FormatUTCStamp(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GenericStamp);

// Decode, check and name one frame, as the unpack task does for every payload.
void BM_AnalyzerUnpackFrame(benchmark::State& state) {
    WConfigLoader::TParameters p;
    p.ClientID = "bench";
    WAnalyzerModules::TAnalyzerMQTTConnector module(p, WLogger::TLogger{});
    const std::string frame = vraxFrame(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string payload = frame;
        bool ok = module.unpackFrame(std::move(payload));
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AnalyzerUnpackFrame)->Arg(200)->Arg(1024)->Arg(16384);

// Payload through a bus hand-off as the unpack task sends it: moved, never copied.
void BM_GenericRecordThroughBus(benchmark::State& state) {
    auto bus = HCollectionBus::NewCollectBUS();
    HCollectionBus::TCollectProtocol rec;
    char stamp[24];
    const std::string payload(200, 'g');
    for (auto _ : state) {
        rec.Data.Buffer = payload;
        rec.ModuleName = "Furnace";
        rec.ModuleID = "A7";
        WGenericModules::FormatUTCStamp(stamp);
        rec.Data.TimeStamp.assign(stamp, sizeof stamp);
        bus->Send(std::move(rec));
        rec = {};
        benchmark::DoNotOptimize(bus->Receive());
    }
}
BENCHMARK(BM_GenericRecordThroughBus);

}  // namespace

BENCHMARK_MAIN();
