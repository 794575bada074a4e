#pragma once

#include "KestruneKit/Wire/LatencyReport.hpp"

#include <cstdint>
#include <vector>

namespace kestrune {

// The client's per-interval accumulation of frame timings; turned into a LatencyReport and restarted by
// report(). No lock: its single owner uses it from one thread at a time.
struct LatencyCollector {
    // Times of one presented frame, all on one time base (nanoseconds).
    struct FrameTiming {
        uint64_t capture = 0;
        uint64_t encoded = 0;
        uint64_t received = 0;
        uint64_t decoded = 0;
        uint64_t presented = 0;
        int64_t bytes = 0;

        friend bool operator==(const FrameTiming&, const FrameTiming&) = default;
    };

    std::vector<FrameTiming> frames;
    int64_t dropped = 0;
    uint64_t intervalStart = 0;

    explicit LatencyCollector(uint64_t now) : intervalStart(now) {}

    void record(const FrameTiming& timing) { frames.push_back(timing); }
    void recordDrop();

    // The report of the interval ending at `now`; starts the next interval there. A `now` before the interval's
    // start counts as an empty interval rather than wrapping around.
    LatencyReport report(uint64_t now, int64_t pixelWidth, int64_t pixelHeight, uint64_t roundTrip);
};

} // namespace kestrune
