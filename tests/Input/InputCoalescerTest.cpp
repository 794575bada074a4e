/*
 * Checks how rapid pointer moves, scrolls and magnify steps are thinned to about one message per
 * display frame. Each call passes its own time in nanoseconds and gets back the messages due for
 * sending, so the tests need no real clock. Input that arrives too early stays pending, one slot
 * per sort, until a later call or a flush releases it. Tests write the last-sent times directly to
 * choose where an interval starts.
 */
#include "KestruneKit/Input/InputCoalescer.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrune;
using Pending = InputCoalescer::Pending;

namespace {

InputMessage move(float x, float y) {
    return InputMessage::PointerMove{x, y};
}
InputMessage scroll(float x, float y, float dx, float dy, ScrollPhase phase) {
    return InputMessage::Scroll{x, y, dx, dy, phase};
}

} // namespace

TEST(InputCoalescerTest, FrameIntervalFromTheRefreshRate) {
    // The interval is a second divided by the rate, rounded to the nearest nanosecond:
    // 1,000,000,000 / 60 = 16,666,666.67 becomes 16,666,667.
    EXPECT_EQ(InputCoalescer(60).frameInterval, 16'666'667u);
    EXPECT_EQ(InputCoalescer(120).frameInterval, 8'333'333u);
    EXPECT_EQ(InputCoalescer(1).frameInterval, 1'000'000'000u);
    // Rates below 1, and NaN, fall back to the one-second interval of rate 1, which avoids a
    // division by zero or a negative interval.
    EXPECT_EQ(InputCoalescer(0).frameInterval, 1'000'000'000u);
    EXPECT_EQ(InputCoalescer(-5).frameInterval, 1'000'000'000u);
    EXPECT_EQ(InputCoalescer(std::nan("")).frameInterval, 1'000'000'000u);
}

TEST(InputCoalescerTest, MovesOncePerInterval) {
    InputCoalescer c(60);
    EXPECT_TRUE(c.move(0.1f, 0.1f, 10'000'000).empty());
    EXPECT_EQ(c.move(0.2f, 0.2f, 20'000'000), (std::vector<Pending>{{20'000'000, move(0.2f, 0.2f)}}));
    // Only 10,000,000 ns have passed since the move sent at 20,000,000, so this one is held.
    EXPECT_TRUE(c.move(0.3f, 0.3f, 30'000'000).empty());
    EXPECT_TRUE(c.flush(36'666'666).empty());
    // The limit is inclusive: 20,000,000 + 16,666,667 = 36,666,667 is the first time at which the
    // held move is due.
    EXPECT_EQ(c.flush(36'666'667), (std::vector<Pending>{{30'000'000, move(0.3f, 0.3f)}}));
    // The last-sent time is taken from the move itself, not from the flush that released it.
    EXPECT_EQ(c.lastMoveSent, 30'000'000u);
    EXPECT_FALSE(c.hasPending());
    // A clock that went backwards counts as elapsed.
    EXPECT_EQ(c.move(0.4f, 0.4f, 5).size(), 1u);
}

TEST(InputCoalescerTest, ChangedScrollsMergeAndAnotherPhaseGoesFirst) {
    InputCoalescer c(60);
    c.lastScrollSent = 100'000'000;
    EXPECT_TRUE(c.scroll(0.1f, 0.1f, 0, 3, ScrollPhase::changed, 101'000'000).empty());
    EXPECT_TRUE(c.scroll(0.2f, 0.2f, 1, 4, ScrollPhase::changed, 102'000'000).empty());
    // Merging adds the deltas (0 + 1 and 3 + 4) but keeps the newest position and time.
    EXPECT_EQ(c.flush(120'000'000),
              (std::vector<Pending>{{102'000'000, scroll(0.2f, 0.2f, 1, 7, ScrollPhase::changed)}}));

    EXPECT_TRUE(c.scroll(0.1f, 0.1f, 0, 1, ScrollPhase::changed, 103'000'000).empty());
    // Different phases are never merged here: the waiting scroll leaves at once, though its
    // interval has not passed, and the momentum scroll takes its place as pending.
    EXPECT_EQ(c.scroll(0.1f, 0.1f, 0, 2, ScrollPhase::momentum, 104'000'000),
              (std::vector<Pending>{{103'000'000, scroll(0.1f, 0.1f, 0, 1, ScrollPhase::changed)}}));
    EXPECT_EQ(c.pendingScroll->phase, ScrollPhase::momentum);
}

TEST(InputCoalescerTest, BeganScrollFlushesTheMoveFirst) {
    InputCoalescer c(60);
    c.move(0.1f, 0.1f, 20'000'000);
    c.move(0.2f, 0.2f, 21'000'000); // pending
    // The held move is released only 1,000,000 ns after the previous one, because the pointer has
    // to be in place before the scroll begins. A began scroll with zero deltas is still sent.
    EXPECT_EQ(c.scroll(0.3f, 0.3f, 0, 0, ScrollPhase::began, 22'000'000),
              (std::vector<Pending>{{21'000'000, move(0.2f, 0.2f)},
                                    {22'000'000, scroll(0.3f, 0.3f, 0, 0, ScrollPhase::began)}}));
    EXPECT_EQ(c.lastMoveSent, 21'000'000u);
    EXPECT_EQ(c.lastScrollSent, 22'000'000u);
}

TEST(InputCoalescerTest, APendingMoveGoesOutBeforeAnEmittedScrollOrMagnify) {
    InputCoalescer c(60);
    c.lastScrollSent = c.lastMagnifySent = 100'000'000;
    c.move(0.1f, 0.1f, 20'000'000);
    c.move(0.2f, 0.2f, 21'000'000); // pending
    // Within the interval nothing goes out, and the move stays pending.
    EXPECT_TRUE(c.scroll(0.3f, 0.3f, 0, 1, ScrollPhase::changed, 110'000'000).empty());
    EXPECT_TRUE(c.magnify(0.3f, 0.3f, 0.1f, ScrollPhase::changed, 110'000'000).empty());
    EXPECT_TRUE(c.pendingMove.has_value());

    // 20,000,000 ns have passed since the last scroll, so the held delta 1 and the new 2 leave as
    // 3, after the waiting move.
    EXPECT_EQ(c.scroll(0.4f, 0.4f, 0, 2, ScrollPhase::changed, 120'000'000),
              (std::vector<Pending>{{21'000'000, move(0.2f, 0.2f)},
                                    {120'000'000, scroll(0.4f, 0.4f, 0, 3, ScrollPhase::changed)}}));
    EXPECT_EQ(c.lastMoveSent, 21'000'000u);

    c.move(0.5f, 0.5f, 30'000'000); // held: the last move went out at 21,000,000
    // This step absorbs the one held since 110,000,000, so two messages come out, not three.
    auto out = c.magnify(0.6f, 0.6f, 0.1f, ScrollPhase::changed, 130'000'000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Pending{30'000'000, move(0.5f, 0.5f)}));
    EXPECT_EQ(out[1].time, 130'000'000u);
    EXPECT_EQ(out[1].message.get<InputMessage::Magnify>()->phase, ScrollPhase::changed);

    // A pending move also precedes a scroll whose phase change pushes out the one before.
    c.lastScrollSent = 200'000'000;
    c.scroll(0.1f, 0.1f, 0, 1, ScrollPhase::changed, 201'000'000);
    c.lastMoveSent = 190'000'000;
    c.move(0.7f, 0.7f, 202'000'000); // held
    // Output order is not time order: the move from 202,000,000 precedes the scroll from
    // 201,000,000. The momentum scroll itself stays pending.
    EXPECT_EQ(c.scroll(0.1f, 0.1f, 0, 2, ScrollPhase::momentum, 203'000'000),
              (std::vector<Pending>{{202'000'000, move(0.7f, 0.7f)},
                                    {201'000'000, scroll(0.1f, 0.1f, 0, 1, ScrollPhase::changed)}}));
}

TEST(InputCoalescerTest, MagnifyStepsMultiply) {
    InputCoalescer c(60);
    c.lastMagnifySent = 100'000'000;
    EXPECT_TRUE(c.magnify(0.5f, 0.5f, 0.1f, ScrollPhase::changed, 101'000'000).empty());
    EXPECT_TRUE(c.magnify(0.5f, 0.5f, 0.1f, ScrollPhase::changed, 102'000'000).empty());
    // Steps combine as growth factors: 1.1 * 1.1 - 1 = 0.21, where plain addition would give 0.20.
    EXPECT_NEAR(c.pendingMagnify->scale, 0.21f, 1e-6);
    // Ended is not held back, though the interval has not passed. The pending changed step goes
    // first as its own message, so its scale is not lost.
    auto out = c.magnify(0.5f, 0.5f, 0.0f, ScrollPhase::ended, 103'000'000);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].time, 102'000'000u);
    EXPECT_EQ(out[0].message.get<InputMessage::Magnify>()->phase, ScrollPhase::changed);
    EXPECT_EQ(out[1], (Pending{103'000'000, InputMessage::Magnify{0.5f, 0.5f, 0.0f, ScrollPhase::ended}}));
}

TEST(InputCoalescerTest, DiscreteInputGoesOutAfterEverythingPending) {
    InputCoalescer c(60);
    // Starting every interval at 50,000,000 keeps the next three inputs pending, since each
    // arrives within a few milliseconds.
    c.lastMoveSent = c.lastScrollSent = c.lastMagnifySent = 50'000'000;
    c.move(0.1f, 0.1f, 51'000'000);
    c.scroll(0.2f, 0.2f, 1, 1, ScrollPhase::changed, 52'000'000);
    c.magnify(0.3f, 0.3f, 0.5f, ScrollPhase::changed, 53'000'000);
    InputMessage key = InputMessage::Key{36, true, {}, 0};
    // A key press waits for no interval and first empties all three slots, so the receiver sees
    // the pointer, scroll and zoom state that preceded the key.
    EXPECT_EQ(c.discrete(key, 54'000'000),
              (std::vector<Pending>{{51'000'000, move(0.1f, 0.1f)},
                                    {52'000'000, scroll(0.2f, 0.2f, 1, 1, ScrollPhase::changed)},
                                    {53'000'000, InputMessage::Magnify{0.3f, 0.3f, 0.5f, ScrollPhase::changed}},
                                    {54'000'000, key}}));
    EXPECT_EQ(c.lastScrollSent, 52'000'000u);
}

TEST(InputCoalescerTest, ResetDropsPendingButKeepsTimes) {
    InputCoalescer c(60);
    c.move(0.1f, 0.1f, 20'000'000);
    c.move(0.2f, 0.2f, 21'000'000);
    c.lastMagnifySent = 22'000'000;
    c.magnify(0.2f, 0.2f, 1, ScrollPhase::changed, 23'000'000);
    c.reset();
    EXPECT_FALSE(c.hasPending());
    // A second is far beyond every interval, so an empty result shows that the pending input was
    // dropped and not merely delayed.
    EXPECT_TRUE(c.flush(1'000'000'000).empty());
    // The move sent at 20,000,000 still counts after the reset, so the next one is measured
    // against it.
    EXPECT_EQ(c.lastMoveSent, 20'000'000u);
    EXPECT_EQ(c.lastMagnifySent, 22'000'000u);
}
