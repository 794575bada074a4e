// The injector's hot path: decoded pointer-move frames into a recording sink, against decoding alone.
#include "Fakes/Kit/FakeEventSink.hpp"
#include "KestruneKit/Input/InputInjector.hpp"
#include "KestruneKit/Wire/InputCodec.hpp"

#include "RatioReporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace kestrune;

static std::vector<Frame> pointerMoves() {
    std::vector<Frame> frames;
    // x climbs from 0 to 1023/1024 while y falls from 1 to 1/1024, so both stay within 0 to 1. The
    // count must stay a power of two that matches the 1023 mask in the loops below.
    for (uint32_t i = 0; i < 1024; ++i)
        frames.push_back(InputCodec::encode(InputEvent{
            i, uint64_t(i) * 1'000'000, InputMessage::PointerMove{float(i) / 1024, 1.0f - float(i) / 1024}}));
    return frames;
}

static void BM_InputInjectorHandlePointerMove(benchmark::State& state) {
    auto frames = pointerMoves();
    auto sink = std::make_shared<FakeEventSink>();
    InputInjector injector(PointerMapping(Rect{0, 0, 1376, 1032}, 2), sink, InputPermissions(true, true));
    size_t i = 0;
    for (auto _ : state) {
        // The mask replaces a remainder: 1023 is followed by 1024 & 1023 = 0, back at the first
        // frame.
        benchmark::DoNotOptimize(injector.handle(frames[i++ & 1023]));
        // Emptying the sink now and then keeps memory from growing with the iteration count.
        if (sink->events().size() == 4096) sink->clear(); // keeps its capacity
    }
    state.SetItemsProcessed(int64_t(state.iterations())); // events
}
BENCHMARK(BM_InputInjectorHandlePointerMove);

static void BM_InputCodecDecodePointerMove(benchmark::State& state) {
    auto frames = pointerMoves();
    size_t i = 0;
    // Same frames and same indexing as the injector loop, so the gap between the two rates is what
    // the injector adds to decoding.
    for (auto _ : state)
        benchmark::DoNotOptimize(InputCodec::decode(frames[i++ & 1023]));
    state.SetItemsProcessed(int64_t(state.iterations())); // events
}
BENCHMARK(BM_InputCodecDecodePointerMove);

int main(int argc, char** argv) {
    // Medians of interleaved repetitions: the ratio of two single runs moves by the machine's other work.
    kestrune::bench::RatioReporter reporter;
    if (!kestrune::bench::runRepeated(argc, argv, 9, reporter)) return 1;
    const double injector = reporter.rate("BM_InputInjectorHandlePointerMove");
    const double decode = reporter.rate("BM_InputCodecDecodePointerMove");
    // A filter on the command line can leave a benchmark out, and its rate is then 0, so the check
    // also avoids dividing by zero.
    if (injector > 0 && decode > 0)
        std::printf("injector events/s %.3g, ratio injector / decode alone %.2f\n", injector, injector / decode);
    return 0;
}
