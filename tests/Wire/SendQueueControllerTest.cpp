#include "KestruneKit/Wire/SendQueueController.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrune;
using Action = SendQueueController::Action;

namespace {

constexpr uint64_t start = 7'000'000'000;

uint64_t at(double seconds) {
    return start + static_cast<uint64_t>(seconds * 1e9 + 0.5);
}

// The host's policy with another ceiling, floor or frame rate.
SendQueueController::Configuration hostConfiguration(int64_t ceiling, int64_t floor = 2'000'000, int64_t fps = 60) {
    return {.ceilingBitsPerSecond = ceiling,
            .framesPerSecond = fps,
            .floorBitsPerSecond = floor,
            .stepFraction = 0.25,
            .adjustInterval = 0.5,
            .recoveryInterval = 3.0,
            .recoveryFraction = 0.5};
}

} // namespace

TEST(SendQueueController, FortyMegabitSessionStepsDownToTheFloorAndRecovers) {
    SendQueueController controller(hostConfiguration(40'000'000), start);
    ASSERT_EQ(controller.targetBytes(), 83'333);

    struct Row {
        double seconds;
        int64_t queued;
        Action action;
        std::optional<int64_t> newRate;
    };
    const int64_t flooded = 10'000'000;
    const Row rows[] = {
        {0.0, 83'333, Action::send, {}},  // exactly one budget: not congested
        {0.1, 249'999, Action::send, {}}, // 3 x budget; congested but too soon to step
        {0.2, 250'000, Action::skipPreEncode, {}},
        {0.3, 416'665, Action::skipPreEncode, {}},      // 5 x budget
        {0.5, 416'666, Action::resetQueue, 30'000'000}, // a reset can carry a lowered rate
        {0.9, 83'334, Action::send, {}},                // budget now 62,500: congested, 0.4 s after the step
        {1.0, flooded, Action::resetQueue, 22'500'000},
        {1.5, flooded, Action::resetQueue, 16'875'000},
        {2.0, flooded, Action::resetQueue, 12'656'250},
        {2.5, flooded, Action::resetQueue, 9'492'187},
        {3.0, flooded, Action::resetQueue, 7'119'140},
        {3.5, flooded, Action::resetQueue, 5'339'355},
        {4.0, flooded, Action::resetQueue, 4'004'516},
        {4.5, flooded, Action::resetQueue, 3'003'387},
        {5.0, flooded, Action::resetQueue, 2'252'540},
        {5.5, flooded, Action::resetQueue, 2'000'000}, // clamped to the floor
        {6.0, flooded, Action::resetQueue, {}},        // at the floor nothing changes; last time above: 6.0
        {6.5, 4'166, Action::send, {}},                // exactly one budget of 4,166: not above, wait goes on
        {8.9, 0, Action::send, {}},                    // 2.9 s since the queue was above
        {9.0, 0, Action::send, 2'500'000},
        {9.4, 0, Action::send, {}}, // 0.4 s since the last change
        {9.5, 0, Action::send, 3'125'000},
        {9.6, 6'511, Action::send, {}}, // above one budget of 6,510: restarts the wait (too soon to step)
        {10.0, 0, Action::send, {}},
        {12.5, 0, Action::send, {}},
        {12.6, 0, Action::send, 3'906'250},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "t=" << row.seconds << " q=" << row.queued);
        EXPECT_EQ(controller.evaluate(row.queued, at(row.seconds)),
                  (SendQueueController::Decision{row.action, row.newRate}));
    }
    EXPECT_EQ(controller.bitsPerSecond(), 3'906'250);
}

TEST(SendQueueController, BoundsOfTheConfiguration) {
    // Floor above the ceiling: starts at the floor and never steps.
    SendQueueController inverted(hostConfiguration(1'000'000, 5'000'000), start);
    EXPECT_EQ(inverted.bitsPerSecond(), 5'000'000);
    EXPECT_EQ(inverted.evaluate(0, at(10)).bitsPerSecond, std::nullopt);
    EXPECT_EQ(inverted.evaluate(1'000'000, at(20)).bitsPerSecond, std::nullopt);

    // A rate below 8 x fps still gives a budget of one byte; a frame rate below 1 is stored as 1.
    SendQueueController tiny(hostConfiguration(100, 10), start);
    EXPECT_EQ(tiny.targetBytes(), 1);
    SendQueueController stillFrame(hostConfiguration(100, 10, 0), start);
    EXPECT_EQ(stillFrame.configuration().framesPerSecond, 1);
    EXPECT_EQ(stillFrame.targetBytes(), 12);
    auto changed = hostConfiguration(2'000'000);
    changed.framesPerSecond = 0; // changed after construction: must not divide by zero
    EXPECT_EQ(SendQueueController(changed, start).targetBytes(), 250'000);

    // At the ceiling a short queue changes nothing; stepping up is clamped to the ceiling.
    SendQueueController nearCeiling(hostConfiguration(35'000'000), start);
    EXPECT_EQ(nearCeiling.evaluate(0, at(5)).bitsPerSecond, std::nullopt);
    EXPECT_EQ(nearCeiling.evaluate(1'000'000, at(6)).bitsPerSecond, 26'250'000);
    EXPECT_EQ(nearCeiling.evaluate(0, at(9)).bitsPerSecond, 32'812'500);
    EXPECT_EQ(nearCeiling.evaluate(0, at(9.5)).bitsPerSecond, 35'000'000);

    // Steps beyond the int64 range saturate instead of converting an out-of-range double.
    const int64_t maxRate = std::numeric_limits<int64_t>::max();
    SendQueueController huge({maxRate, 1, 0, 0.5, 0.5, 3.0, 0.5}, start);
    EXPECT_TRUE(huge.evaluate(maxRate, at(1)).bitsPerSecond.has_value());
    EXPECT_TRUE(huge.evaluate(0, at(4)).bitsPerSecond.has_value());
    EXPECT_EQ(huge.evaluate(0, at(5)).bitsPerSecond, maxRate);

    // A clock reading before the last change counts as no time passed.
    SendQueueController early(hostConfiguration(40'000'000), start);
    EXPECT_EQ(early.evaluate(1'000'000, start - 1).bitsPerSecond, std::nullopt);
}
