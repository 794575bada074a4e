// Input events encoded and decoded on one core; the target is over 10 million events a second.
#include "KestruneKit/Wire/InputCodec.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kestrune;
using M = InputMessage;

namespace {

// What a client mostly sends: pointer moves, with scrolls, clicks and keys among them.
std::vector<InputEvent> typicalEvents() {
    std::vector<InputEvent> events;
    for (uint32_t i = 0; i < 64; ++i) {
        // Timestamps step by 1,000,000 from one event to the next.
        uint64_t t = 1'000'000ull * i;
        float x = float(i) / 64;
        // The remainder sets the mix: 0 to 4 fall through to the default, so each run of eight
        // holds five moves, one scroll, one button and one key.
        switch (i % 8) {
        case 5:
            events.push_back({i, t, M::Scroll{x, 0.5f, 0, -3.5f, ScrollPhase::changed}});
            break;
        case 6:
            // Button events come at 6, 14, 22 and so on, so this flag alternates: true at 6, false
            // at 14.
            events.push_back({i, t, M::PointerButton{x, 0.5f, PointerButton::left, i % 16 == 6}});
            break;
        case 7:
            events.push_back({i, t, M::Key{36, true, {InputModifiers::shift}, 0}});
            break;
        default:
            events.push_back({i, t, M::PointerMove{x, 1 - x}});
            break;
        }
    }
    return events;
}

void runEvents(benchmark::State& state, const std::vector<InputEvent>& events) {
    size_t i = 0;
    for (auto _ : state) {
        InputEvent decoded = InputCodec::decode(InputCodec::encode(events[i]));
        benchmark::DoNotOptimize(decoded);
        // Wraps from the last event to the first, and a list of one stays at 0. The list must not
        // be empty, because both the index and the remainder need at least one event.
        i = (i + 1) % events.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["events/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_InputEncodeDecodeTypical(benchmark::State& state) {
    runEvents(state, typicalEvents());
}
BENCHMARK(BM_InputEncodeDecodeTypical);

void BM_InputEncodeDecodePointerMove(benchmark::State& state) {
    runEvents(state, {{7, 1000, M::PointerMove{0.5f, 0.25f}}});
}
BENCHMARK(BM_InputEncodeDecodePointerMove);

void BM_InputEncodeDecodeText(benchmark::State& state) {
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the "e" would count as one.
    runEvents(state, {{7, 1000,
                       M::Text{"Gr\xC3\xBC\xC3\x9F"
                               "e aus K\xC3\xB6ln"}}});
}
BENCHMARK(BM_InputEncodeDecodeText);

} // namespace

BENCHMARK_MAIN();
