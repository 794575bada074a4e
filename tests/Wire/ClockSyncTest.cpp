/*
 * Feeds exchanges of sent, host and received times to a clock estimator, then checks the stored
 * samples, the chosen one and the client-to-host conversion. The conversion adds the chosen
 * sample's offset, and there is no answer while no sample is kept.
 */
#include "KestruneKit/Wire/ClockSync.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrune;
using Sample = ClockSync::Sample;

TEST(ClockSync, SamplesTheMidpointOfEachExchange) {
    struct Case {
        const char* name;
        uint64_t sent, host, received;
        Sample expected;
        uint64_t clientTime, converted;
    };
    // The offset is the host time minus the midpoint of the exchange. For 1000, 5000, 1200 the
    // midpoint is 1100, so the offset is 3900 and client time 2000 becomes 5900. In the last row 3
    // - 6 wraps modulo 2^64 to the maximum minus 2.
    const Case cases[] = {
        {"host ahead", 1000, 5000, 1200, {3900, 200}, 2000, 5900},
        {"host behind", 1000, 500, 1200, {-600, 200}, 2000, 1400},
        {"odd round trip halves down", 0, 10, 3, {9, 3}, 0, 9},
        {"no round trip", 7, 7, 7, {0, 0}, 1, 1},
        {"host clock wrapped past ours", 10, 4, 10, {-6, 0}, 3, std::numeric_limits<uint64_t>::max() - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockSync sync(4);
        sync.add(c.sent, c.host, c.received);
        EXPECT_EQ(sync.best(), c.expected);
        EXPECT_EQ(sync.hostTime(c.clientTime), c.converted);
    }
}

TEST(ClockSync, IgnoresExchangesThatEndBeforeTheyStart) {
    ClockSync sync(4);
    EXPECT_FALSE(sync.isSynced());
    EXPECT_EQ(sync.best(), std::nullopt);
    EXPECT_EQ(sync.hostTime(5), std::nullopt);
    sync.add(1200, 5000, 1000);
    EXPECT_FALSE(sync.isSynced());
}

TEST(ClockSync, KeepsTheLastWindowAndTrustsTheOldestShortestRoundTrip) {
    ClockSync sync(2);
    sync.add(0, 100, 10);  // round trip 10
    sync.add(0, 200, 4);   // round trip 4, offset 198
    sync.add(10, 300, 14); // round trip 4, offset 288: ties keep the older
    // The window of two has dropped the first sample, whose offset was 95.
    EXPECT_EQ(sync.samples(), (std::deque<Sample>{{198, 4}, {288, 4}}));
    EXPECT_EQ(sync.best(), (Sample{198, 4}));
    EXPECT_EQ(sync.hostTime(1000), 1198u);
}

TEST(ClockSync, AWindowOfZeroOrLessKeepsNothing) {
    for (int64_t window : {0, -3}) {
        SCOPED_TRACE(window);
        ClockSync sync(window);
        sync.add(0, 10, 2);
        EXPECT_TRUE(sync.samples().empty());
        EXPECT_FALSE(sync.isSynced());
    }
}
