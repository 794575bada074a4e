/*
 * Checks the arithmetic behind the test pattern, with no window or application: a wall-clock time
 * becomes seconds since the start of 2001, which then give the text and the bar's place.
 */
#include "KestruneHost/App/Qt/TestPatternWindow.hpp"

#include <gtest/gtest.h>

using namespace kestrune;
using namespace std::chrono;

TEST(TestPatternViewTest, TimeCountsFromTheFirstOf2001) {
    EXPECT_EQ(TestPatternView::referenceSeconds(system_clock::time_point(seconds(978'307'200))), 0.0);
    EXPECT_DOUBLE_EQ(
        TestPatternView::referenceSeconds(system_clock::time_point(seconds(978'307'200) + milliseconds(1500))), 1.5);
}

TEST(TestPatternViewTest, TheClockAndBarFollowTheFractionOfTheSecond) {
    EXPECT_EQ(TestPatternView::clockText(123456.789).toStdString(), "456.789");
    EXPECT_EQ(TestPatternView::clockText(999.9994).toStdString(), "999.999");
    // The text keeps the seconds modulo 1000, so it wraps here.
    EXPECT_EQ(TestPatternView::clockText(1000.0).toStdString(), "0.000");
    // 496 is 520 - 24, the bar's whole travel.
    EXPECT_NEAR(TestPatternView::barOffset(123456.789, 520), 0.789 * 496, 1e-6);
    // At a whole second the bar jumps from the right edge back to the left.
    EXPECT_NEAR(TestPatternView::barOffset(41.99999, 520), 496, 0.01);
    EXPECT_EQ(TestPatternView::barOffset(42.0, 520), 0.0);
}
