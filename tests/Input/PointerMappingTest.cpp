/*
 * Checks how a fraction of a display on each axis turns into a point or a whole pixel, and how a
 * mapping gets its bounds and scale. Fractions are limited to the last pixel inside the bounds, so
 * input from outside still lands on the display. The scale comes straight from the caller, from a
 * display geometry, or from a directory's bounds and mode.
 */
#include "KestruneKit/Input/PointerMapping.hpp"
#include "Fakes/Kit/FakeDisplayDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrune;

TEST(PointerMappingTest, ClampsIntoTheLastPixel) {
    PointerMapping mapping(Rect{0, 0, 1376, 1032}, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y;
        Point expected;
    };
    // At scale 2 a pixel is half a point, so 1 maps to 1376 - 0.5 = 1375.5. NaN and both
    // infinities give 0, even positive infinity.
    const Case cases[] = {
        {0, 0, {0, 0}},       {0.5f, 0.5f, {688, 516}}, {1, 1, {1375.5, 1031.5}}, {7, 7, {1375.5, 1031.5}},
        {-0.2f, nan, {0, 0}}, {inf, 0.25f, {0, 258}},   {-inf, 1, {0, 1031.5}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapping.point(c.x, c.y), c.expected) << c.x << "," << c.y;
    EXPECT_EQ(mapping.pixel(1, 1), (Point{2751, 2063}));
    EXPECT_EQ(mapping.pointsPerPixel(), 0.5);
}

TEST(PointerMappingTest, BoundsAwayFromTheOriginAndTooNarrow) {
    EXPECT_EQ(PointerMapping(Rect{-1440, 200, 1440, 900}, 1).point(1, 0), (Point{-1, 200}));
    // The width is less than one pixel, so the offset stays at 0 rather than going negative.
    EXPECT_EQ(PointerMapping(Rect{5, 0, 0.25, 10}, 1).point(0.9f, 0), (Point{5, 0}));
}

TEST(PointerMappingTest, Constructors) {
    EXPECT_EQ(PointerMapping(Rect{}, 0.5).scale, 1.0);
    EXPECT_EQ(PointerMapping(Rect{}, 3.0).scale, 3.0);
    EXPECT_EQ(PointerMapping(Rect{}, std::nan("")).scale, 1.0);

    // 2753 / 2 is 1376.5 and 2065 / 2 is 1032.5; the half points are dropped.
    PointerMapping fromGeometry(DisplayGeometry{2753, 2065, 2, 60}, Point{100, 50});
    EXPECT_EQ(fromGeometry, PointerMapping(Rect{100, 50, 1376, 1032}, 2));
    // A geometry scale below 1 counts as 1 rather than dividing by it.
    EXPECT_EQ(PointerMapping(DisplayGeometry{800, 600, 0, 60}, Point{}), PointerMapping(Rect{0, 0, 800, 600}, 1));
    EXPECT_EQ(PointerMapping(DisplayGeometry{800, 600, -1, 60}, Point{}), PointerMapping(Rect{0, 0, 800, 600}, 1));
}

TEST(PointerMappingTest, ForDisplayFromTheDirectory) {
    FakeDisplayDirectory directory;
    // The scale is mode width over bounds width, 2880 / 1440 = 2; the heights would give 1.6.
    directory.set(1, Rect{0, 0, 1440, 900}, DisplayMode{2880, 1440});
    directory.set(2, Rect{1440, 0, 1920, 1080}, std::nullopt);
    directory.set(3, Rect{0, 0, 0, 900}, DisplayMode{2880, 1440});
    directory.set(4, Rect{0, 0, 800, 600}, DisplayMode{800, 800});
    directory.set(5, Rect{0, 0, 800, 600}, DisplayMode{800, 0});

    EXPECT_EQ(PointerMapping::forDisplay(1, directory), PointerMapping(Rect{0, 0, 1440, 900}, 2));
    EXPECT_EQ(PointerMapping::forDisplay(2, directory)->scale, 2.0);
    EXPECT_EQ(PointerMapping::forDisplay(3, directory), std::nullopt);
    EXPECT_EQ(PointerMapping::forDisplay(4, directory)->scale, 1.0);
    EXPECT_EQ(PointerMapping::forDisplay(5, directory)->scale, 2.0);
    EXPECT_EQ(PointerMapping::forDisplay(99, directory), std::nullopt);
}
