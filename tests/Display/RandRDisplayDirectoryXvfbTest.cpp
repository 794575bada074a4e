#include "KestruneKit/Input/PointerMapping.hpp"
#include "KestrunePlatform/Display/RandRDisplayDirectory.hpp"

#include <gtest/gtest.h>

using namespace kestrune;

TEST(RandRDisplayDirectoryTest, TheXvfbScreenIsOneDisplayAtTheOrigin) {
    auto directory = RandRDisplayDirectory::open();
    auto ids = directory->displayIDs();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(directory->bounds(ids[0]), (Rect{0, 0, 6000, 2400}));
    EXPECT_EQ(directory->currentMode(ids[0]), (DisplayMode{6000, 6000}));

    auto mapping = PointerMapping::forDisplay(ids[0], *directory);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->scale, 1.0);
    EXPECT_EQ(mapping->point(1, 1), (Point{5999, 2399}));
}

TEST(RandRDisplayDirectoryTest, AnUnknownIdentifierHasNoBoundsAndNoMapping) {
    auto directory = RandRDisplayDirectory::open();
    EXPECT_EQ(directory->bounds(1), Rect{});
    EXPECT_EQ(directory->currentMode(1), std::nullopt);
    EXPECT_FALSE(PointerMapping::forDisplay(1, *directory));
}

TEST(RandRDisplayDirectoryTest, OpeningAMissingDisplayFails) {
    EXPECT_THROW(RandRDisplayDirectory::open(":4999"), RandRDisplayDirectory::Error);
}

TEST(RandRDisplayDirectoryTest, AQuarterTurnMakesTheModeHeightTheWidth) {
    // Rotations as RandR numbers them: normal 1, left 2, inverted 4, right 8; reflections 16 and 32.
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 1), 1920);
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 2), 1080);
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 4 | 16), 1920);
    EXPECT_EQ(RandRDisplayDirectory::modePixelWidth(1920, 1080, 8 | 32), 1080);
}
