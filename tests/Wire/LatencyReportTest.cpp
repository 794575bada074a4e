/*
 * Checks how frame timings become a latency report and how that report is printed and stored. A
 * LatencyCollector gathers per-frame timestamps in nanoseconds and counts drops; report() turns
 * them into per-stage distributions in milliseconds plus rates, then starts the next interval at
 * the time it was given. Because of that hand-over, the order of record and report calls matters
 * in the collector test. The summary and JSON tests start from one fixed report instead.
 */
#include "KestruneKit/Wire/LatencyReport.hpp"
#include "KestruneKit/Wire/LatencyCollector.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrune;
using Distribution = LatencyReport::Distribution;

namespace {

// After sorting, index i holds i + 1, so the expected values of the cases can be read off the
// index.
std::vector<double> upTo(int n) {
    std::vector<double> samples;
    for (int i = n; i >= 1; --i)
        samples.push_back(i); // descending, so sorting matters
    return samples;
}

LatencyReport sampleReport() {
    LatencyReport r;
    r.intervalSeconds = 1;
    r.framesShown = 60;
    r.framesDropped = 0;
    // Two decimals here and in roundTripMs make the rounding to one decimal visible in the
    // summary: 12.3 and 4.6.
    r.megabitsPerSecond = 12.34;
    r.pixelWidth = 2752;
    r.pixelHeight = 2064;
    r.roundTripMs = 4.56;
    Distribution oneTwoThree;
    // Three different values, so that swapped fields show up in the text and in the JSON.
    oneTwoThree.p50 = 1;
    oneTwoThree.p95 = 2;
    oneTwoThree.max = 3;
    r.encode = r.network = r.decode = r.display = r.total = oneTwoThree;
    return r;
}

} // namespace

TEST(LatencyReport, DistributionPicksBySortedIndex) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<double> samples;
        double p50, p95, max;
    };
    // Values are picked from the samples and never averaged. With an even count p50 is the upper
    // of the two middle ones: {2, 1} gives 2 and ten samples give 6. NaN has to go before sorting,
    // since it has no place in an ordering.
    const Case cases[] = {
        {"none", {}, 0, 0, 0},
        {"5 1 3", {5, 1, 3}, 3, 5, 5},
        {"one", {7.5}, 7.5, 7.5, 7.5},
        {"two", {2, 1}, 2, 2, 2},
        {"ten: index 5 and 9", upTo(10), 6, 10, 10},
        {"twenty: index 10 and 18", upTo(20), 11, 19, 20},
        {"twenty-one: index 10 and 19", upTo(21), 11, 20, 21},
        {"NaN samples left out", {nan, 5, nan, 1, 3, nan}, 3, 5, 5},
        {"only NaN", {nan, nan}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Distribution d(c.samples);
        EXPECT_EQ(d.p50, c.p50);
        EXPECT_EQ(d.p95, c.p95);
        EXPECT_EQ(d.max, c.max);
    }
}

TEST(LatencyReport, CollectorReportsTheIntervalAndStartsTheNext) {
    const uint64_t start = 5'000'000'000;
    LatencyCollector collector(start);
    // Stages of 2, 3, 4 and 5 ms; the second frame's reception lies 1 ms before its encoding.
    collector.record({start, start + 2'000'000, start + 5'000'000, start + 9'000'000, start + 14'000'000, 1'000'000});
    // The stages are 2, -1, 4 and 5 ms, which still add up to the total of 10 ms. A negative
    // network sample is kept as it is, because the parts of a frame must sum to its total.
    collector.record({start, start + 2'000'000, start + 1'000'000, start + 5'000'000, start + 10'000'000, 1'000'000});
    collector.recordDrop();
    collector.recordDrop();
    collector.recordDrop();

    // One second after the start. The last argument is the round trip in nanoseconds: 4,560,000
    // becomes 4.56 ms.
    LatencyReport r = collector.report(start + 1'000'000'000, 2752, 2064, 4'560'000);
    EXPECT_EQ(r.intervalSeconds, 1.0);
    EXPECT_EQ(r.framesShown, 2);
    EXPECT_EQ(r.framesDropped, 3);
    // Two frames of 1,000,000 bytes are 16,000,000 bits, sent within one second.
    EXPECT_EQ(r.megabitsPerSecond, 16.0);
    EXPECT_EQ(r.fps(), 2.0);
    EXPECT_EQ(r.roundTripMs, 4.56);
    EXPECT_EQ(r.pixelWidth, 2752);
    EXPECT_EQ(r.pixelHeight, 2064);
    EXPECT_EQ(r.encode, Distribution({2, 2}));
    EXPECT_EQ(r.network, Distribution({3, -1}));
    // With samples 3 and -1, both p50 and max are 3, so the negative one stays hidden here; the
    // single-frame interval further down brings it out.
    EXPECT_EQ(r.network.p50, 3.0);
    EXPECT_EQ(r.decode, Distribution({4, 4}));
    EXPECT_EQ(r.display, Distribution({5, 5}));
    EXPECT_EQ(r.total, Distribution({14, 10}));

    // report() resets the collector: frames and drops are cleared, and the report's time becomes
    // the new interval start.
    EXPECT_TRUE(collector.frames.empty());
    EXPECT_EQ(collector.dropped, 0);
    EXPECT_EQ(collector.intervalStart, start + 1'000'000'000);

    // Right after: an empty interval of length 0, everything 0.
    LatencyReport empty = collector.report(start + 1'000'000'000, 1, 1, 0);
    // The rates must be 0 here, not the result of a division by zero.
    EXPECT_EQ(empty.intervalSeconds, 0.0);
    EXPECT_EQ(empty.framesShown, 0);
    EXPECT_EQ(empty.megabitsPerSecond, 0.0);
    EXPECT_EQ(empty.fps(), 0.0);
    EXPECT_EQ(empty.total, Distribution{});

    // Alone, the frame received 1 ms before it was encoded shows its network sample of -1 ms.
    const uint64_t later = start + 1'000'000'000;
    collector.record({later, later + 2'000'000, later + 1'000'000, later + 5'000'000, later + 10'000'000, 0});
    LatencyReport single = collector.report(later + 1'000'000'000, 1, 1, 0);
    EXPECT_EQ(single.network.p50, -1.0);
    EXPECT_EQ(single.network.max, -1.0);
}

TEST(LatencyReport, ClockEarlierThanTheIntervalStartGivesAnEmptyIntervalNotCenturies) {
    // The report time lies one second before the start. Subtracting the unsigned values would wrap
    // to about 584 years, so the interval has to be clamped to 0, and the recorded bytes then give
    // a rate of 0.
    LatencyCollector collector(2'000'000'000);
    collector.record({0, 0, 0, 0, 0, 1000});
    LatencyReport r = collector.report(1'000'000'000, 1, 1, 0);
    EXPECT_EQ(r.intervalSeconds, 0.0);
    EXPECT_EQ(r.megabitsPerSecond, 0.0);
    EXPECT_EQ(r.fps(), 0.0);
}

TEST(LatencyReport, SummaryLine) {
    LatencyReport r = sampleReport();
    EXPECT_EQ(r.summary(), "2752x2064 60 fps 12.3 Mbps rtt 4.6 ms drop 0 | p50/p95/max ms: total 1.0/2.0/3.0 = "
                           "encode 1.0/2.0/3.0 + network 1.0/2.0/3.0 + decode 1.0/2.0/3.0 + display 1.0/2.0/3.0");
    // 596 frames in 10 seconds are 59.6 fps, shown as 60, so the value is rounded rather than cut;
    // 0.04 Mbps becomes 0.0.
    r.framesShown = 596;
    r.intervalSeconds = 10;
    r.megabitsPerSecond = 0.04;
    EXPECT_NE(r.summary().find(" 60 fps 0.0 Mbps "), std::string::npos) << r.summary();
}

TEST(LatencyReport, JsonIsSortedAndRoundTrips) {
    LatencyReport r = sampleReport();
    r.encode = Distribution({1.5});
    // Keys come in alphabetical order and whole doubles keep their ".0", while counts are plain
    // integers. The frame rate is not stored, as it follows from framesShown and intervalSeconds.
    EXPECT_EQ(json::dumpCompact(r.toJson()),
              R"({"decode":{"max":3.0,"p50":1.0,"p95":2.0},"display":{"max":3.0,"p50":1.0,"p95":2.0},)"
              R"("encode":{"max":1.5,"p50":1.5,"p95":1.5},"framesDropped":0,"framesShown":60,"intervalSeconds":1.0,)"
              R"("megabitsPerSecond":12.34,"network":{"max":3.0,"p50":1.0,"p95":2.0},"pixelHeight":2064,)"
              R"("pixelWidth":2752,"roundTripMs":4.56,"total":{"max":3.0,"p50":1.0,"p95":2.0}})");
    EXPECT_EQ(LatencyReport::fromJson(json::parse(json::dumpCompact(r.toJson()))), r);

    // A missing field is an error, not a default, both at the top level and inside a distribution.
    Json lacking = r.toJson();
    lacking.erase("total");
    EXPECT_THROW(LatencyReport::fromJson(lacking), JsonError);
    Json lackingP95 = r.toJson();
    lackingP95["decode"].erase("p95");
    EXPECT_THROW(LatencyReport::fromJson(lackingP95), JsonError);

    // JSON has no notation for infinity, so writing such a report must throw.
    r.total.max = INFINITY;
    EXPECT_THROW(json::dumpCompact(r.toJson()), JsonError);
}
