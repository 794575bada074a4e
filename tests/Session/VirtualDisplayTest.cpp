/*
 * Checks how VirtualDisplay turns a geometry in pixels into requests to a display server, against
 * a fake that records each request as text. Creation checks the geometry, creates the display and
 * then applies its settings; destroying the object, or a refusal of the settings, removes the
 * display again.
 */
#include "KestruneHost/Session/VirtualDisplay.hpp"
#include "Fakes/Platform/FakeDisplayServer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kestrune;

TEST(VirtualDisplayTest, AHiDPITabletGetsOneModeOfItsPointSize) {
    auto server = FakeDisplayServer::make();
    auto display = VirtualDisplay::create(server, DisplayGeometry{2752, 2064, 2, 60}, "Kestrune iPad");
    ASSERT_TRUE(display);
    // The id is known only after creation, so the expected requests are built from it.
    uint32_t id = display->displayID();
    // The mode is given in points: 2752 / 2 = 1376 by 2064 / 2 = 1032, while the display itself is
    // created at the full pixel size.
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"create Kestrune iPad 2752x2064",
                                        "settings " + std::to_string(id) + " 1376x1032@60 hiDPI 1"}));
    EXPECT_EQ(display->geometry(), (DisplayGeometry{2752, 2064, 2, 60}));
    EXPECT_EQ(server->vendorNumber(id), 0xEEEEu);
    EXPECT_EQ(server->screenName(id), "Kestrune iPad");

    display.reset();
    EXPECT_EQ(server->requests().back(), "remove " + std::to_string(id));
    EXPECT_TRUE(server->onlineDisplays().empty());
}

TEST(VirtualDisplayTest, ScaleOneIsNotHiDPIAndKeepsThePixelSize) {
    auto s = VirtualDisplay::settings(DisplayGeometry{1920, 1080, 1, 59.94});
    EXPECT_FALSE(s.hiDPI);
    ASSERT_EQ(s.modes.size(), 1u);
    EXPECT_EQ(s.modes[0].width, 1920u);
    EXPECT_EQ(s.modes[0].height, 1080u);
    // Compared exactly, because the rate is passed through without rounding to 60.
    EXPECT_EQ(s.modes[0].refreshRate, 59.94);
}

TEST(VirtualDisplayTest, AGeometryOutsideTheLimitsNeverReachesTheServer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        DisplayGeometry geometry;
        bool accepted;
    };
    // The accepted rows sit on the limits: sides from 1 to 16,384, scale from 1 to 4, and a rate
    // above 0 up to 240. NaN has its own row because every ordered comparison with it is false, so
    // a test for "too small or too large" alone would let it in.
    const Case cases[] = {
        {{1, 1, 1, 240}, true},
        {{16'384, 16'384, 4, 0.5}, true},
        {{0, 2064, 2, 60}, false},
        {{2752, -1, 2, 60}, false},
        {{16'385, 2064, 2, 60}, false},
        {{2752, 2064, 0, 60}, false},
        {{2752, 2064, 5, 60}, false},
        {{2752, 2064, 2, 0}, false},
        {{2752, 2064, 2, 240.5}, false},
        {{2752, 2064, 2, nan}, false},
        {{2752, 2064, 2, inf}, false},
        {{2752, 2064, 2, -60}, false},
        {{int64_t(1) << 32, 2064, 2, 60}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.geometry.pixelWidth) + "x" + std::to_string(c.geometry.pixelHeight) + "@" +
                     std::to_string(c.geometry.scale) + " " + std::to_string(c.geometry.refreshRate));
        // A new server per case, so an empty request list speaks for this geometry alone.
        auto server = FakeDisplayServer::make();
        auto display = VirtualDisplay::create(server, c.geometry, "Kestrune iPad");
        EXPECT_EQ(bool(display), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(server->requests().empty());
        }
    }
}

TEST(VirtualDisplayTest, RefusedSettingsRemoveTheDisplay) {
    auto server = FakeDisplayServer::make();
    FakeDisplayServer::Failures failures;
    // The display already exists when its settings are refused, so create has to remove it before
    // it returns nothing.
    failures.applySettings = true;
    server->setFailures(failures);
    EXPECT_FALSE(VirtualDisplay::create(server, DisplayGeometry::iPadPro13M4, "Kestrune iPad"));
    // The rfind from position 0 is a prefix test; the id after "remove " is left open because no
    // display was returned to ask.
    EXPECT_EQ(server->requests().back().rfind("remove ", 0), 0u);
    EXPECT_TRUE(server->onlineDisplays().empty());

    // Clears the settings failure, so the second attempt can fail only at creation.
    failures = {};
    failures.createVirtual = true;
    server->setFailures(failures);
    EXPECT_FALSE(VirtualDisplay::create(server, DisplayGeometry::iPadPro13M4, "Kestrune iPad"));
}
