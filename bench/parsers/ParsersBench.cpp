// Decoding rate of analyzer frames on one core.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "WCollectionModules/Parsers/Parsers.hpp"

namespace {

// An analyzer frame of about 1 KB, shaped like the devices' own.
std::string analyzerFrame() {
    std::string frame =
        R"({"timestamp":"2024-03-05T09:15:42.123Z","meta":{"model":"VX-200",)"
        R"("eqpSerialNumber":"SN0042","site":"north-hall","firmware":"4.2.17"},"analyzers":[)";
    for (int i = 0; i < 10; ++i) {
        if (i) frame += ',';
        // Doubled braces are literal in fmt; the value prints as a whole part and a three-digit
        // fraction, so entry 2 gives 17 + 6 = 23 and 125 × 2 = 250, written 23.250.
        frame += fmt::format(
            R"({{"id":{},"name":"channel-{}","value":{}.{:03},"unit":"mg/m3","status":"ok",)"
            R"("limits":[0,250.5]}})",
            i, i, 17 + i * 3, 125 * i);
    }
    frame += "]}";
    return frame;
}

void BM_DecodeAnalyzerFrame(benchmark::State& state) {
    const std::string frame = analyzerFrame();
    for (auto _ : state) {
        auto info = Parsers::DecodeJSONBasicInfo(frame);
        if (!info.ok()) state.SkipWithError(info.error().Error().c_str());
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes are iterations times frame size: 1,000 iterations of a 1,200-byte frame would count
    // 1,200,000.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    // Records the frame's real length, which the text gives only as about 1 KB.
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_DecodeAnalyzerFrame);

}  // namespace

BENCHMARK_MAIN();
