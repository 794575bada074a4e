// The injector's hot path: decoded pointer-move frames into a recording sink, against decoding alone.
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Input/RecordingEventSink.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace kestrune;

static std::vector<Frame> pointerMoves() {
    std::vector<Frame> frames;
    for (uint32_t i = 0; i < 1024; ++i)
        frames.push_back(InputCodec::encode(InputEvent{
            i, uint64_t(i) * 1'000'000, InputMessage::PointerMove{float(i) / 1024, 1.0f - float(i) / 1024}}));
    return frames;
}

static void BM_InputInjectorHandlePointerMove(benchmark::State& state) {
    auto frames = pointerMoves();
    auto sink = std::make_shared<RecordingEventSink>();
    InputInjector injector(PointerMapping(Rect{0, 0, 1376, 1032}, 2), sink, InputPermissions(true, true));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(injector.handle(frames[i++ & 1023]));
        if (sink->events().size() == 4096) sink->clear(); // keeps its capacity
    }
    state.counters["events/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InputInjectorHandlePointerMove);

static void BM_InputCodecDecodePointerMove(benchmark::State& state) {
    auto frames = pointerMoves();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(InputCodec::decode(frames[i++ & 1023]));
    state.counters["events/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InputCodecDecodePointerMove);

// Prints the ratio of the injector's rate to the decoder's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            rates[run.benchmark_name()] = run.counters.at("events/s");
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto injector = reporter.rates.find("BM_InputInjectorHandlePointerMove");
    auto decode = reporter.rates.find("BM_InputCodecDecodePointerMove");
    if (injector != reporter.rates.end() && decode != reporter.rates.end() && decode->second > 0)
        std::printf("injector events/s %.3g, ratio injector / decode alone %.2f\n", injector->second,
                    injector->second / decode->second);
    benchmark::Shutdown();
}
