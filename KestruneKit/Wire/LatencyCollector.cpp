/*
 * Turns the frame timings gathered over an interval into a report, then starts the next interval.
 * Each frame yields four consecutive stage durations and one total, and each list of durations
 * becomes a distribution. Frames, drop count and interval start are reset together, after the
 * report has read them.
 */
#include "KestruneKit/Wire/LatencyCollector.hpp"

#include <limits>

namespace kestrune {

namespace {

// A stage that ends before it starts gives a negative sample, not a huge unsigned one.
double milliseconds(uint64_t later, uint64_t earlier) {
    // The unsigned difference wraps and the signed cast undoes it: later 5 and earlier 8 give -3
    // ns, or -0.000003 ms.
    return static_cast<double>(static_cast<int64_t>(later - earlier)) / 1e6;
}

} // namespace

void LatencyCollector::recordDrop() {
    // Stops at the maximum, because overflowing a signed integer is undefined.
    if (dropped < std::numeric_limits<int64_t>::max()) ++dropped;
}

LatencyReport LatencyCollector::report(uint64_t now, int64_t pixelWidth, int64_t pixelHeight, uint64_t roundTrip) {
    LatencyReport r;
    // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge
    // interval.
    r.intervalSeconds = now > intervalStart ? static_cast<double>(now - intervalStart) / 1e9 : 0;
    r.framesShown = static_cast<int64_t>(frames.size());
    r.framesDropped = dropped;

    // Summed in floating point: signed byte counts cannot overflow it.
    double totalBytes = 0;
    std::vector<double> encode, network, decode, display, total;
    for (auto* list : {&encode, &network, &decode, &display, &total})
        list->reserve(frames.size());
    for (const auto& f : frames) {
        totalBytes += static_cast<double>(f.bytes);
        encode.push_back(milliseconds(f.encoded, f.capture));
        network.push_back(milliseconds(f.received, f.encoded));
        decode.push_back(milliseconds(f.decoded, f.received));
        display.push_back(milliseconds(f.presented, f.decoded));
        // For one frame the four stages add up to this total, but their percentiles need not add
        // up to the total's percentiles.
        total.push_back(milliseconds(f.presented, f.capture));
    }
    // 1,500,000 bytes in 1 s give 12 Mbps. An empty interval gives 0 instead of dividing by zero.
    r.megabitsPerSecond = r.intervalSeconds > 0 ? totalBytes * 8 / r.intervalSeconds / 1e6 : 0;
    r.pixelWidth = pixelWidth;
    r.pixelHeight = pixelHeight;
    r.roundTripMs = static_cast<double>(roundTrip) / 1e6;
    r.encode = LatencyReport::Distribution(std::move(encode));
    r.network = LatencyReport::Distribution(std::move(network));
    r.decode = LatencyReport::Distribution(std::move(decode));
    r.display = LatencyReport::Distribution(std::move(display));
    r.total = LatencyReport::Distribution(std::move(total));

    frames.clear();
    dropped = 0;
    intervalStart = now;
    return r;
}

} // namespace kestrune
