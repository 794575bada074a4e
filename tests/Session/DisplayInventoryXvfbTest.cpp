// The display list of a real X server where no output is primary (Xvfb, many plain window managers): the main
// display comes first by the rule isMain follows, and the host's own virtual display never counts as physical.
#include "KestruneHost/Session/DisplayInventory.hpp"
#include "KestruneHost/Session/VirtualDisplay.hpp"
#include "KestrunePlatform/Display/X11DisplayServer.hpp"

#include "TestSupport/RunCommand.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <array>
#include <cstdio>

using namespace kestrune;

namespace {

// Setup and tests compare the returned text with an empty string to tell that an xrandr call went
// through.
std::string run(const std::string& command) {
    return kestrune::testing::runCommand(command);
}

// Monitor names are atoms in RandR, and the tests expect the display ids to be these same numbers.
// The zero argument creates the atom if it does not exist yet, and a missing reply gives 0. The
// reply is allocated by xcb and has to be freed here.
uint32_t atom(const std::string& name) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
    uint32_t result = reply ? reply->atom : 0;
    std::free(reply);
    xcb_disconnect(c);
    return result;
}

// The tests change the X server itself, not just this process, so whatever SetUp and the bodies
// set must be undone for the next test.
struct DisplayInventoryXvfbTest : ::testing::Test {
    static constexpr const char* modeName = "kestrune-inventory-1920x1080";

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/with-xvfb)";
        // Clock and sync timings are zero; only the size, 1920 by 1080, is given. The output of
        // this call and the next is not checked: the assertion on switching to the mode shows
        // whether it is usable.
        run(std::string("xrandr --newmode ") + modeName + " 0 1920 0 0 0 1080 0 0 0");
        run(std::string("xrandr --addmode screen ") + modeName);
        ASSERT_EQ(run(std::string("xrandr --output screen --mode ") + modeName), "");
        ASSERT_EQ(run("xrandr --output screen --noprimary"), "");
        server = X11DisplayServer::open();
        screen = atom("screen");
    }
    void TearDown() override {
        server.reset();
        // TearDown runs even after SetUp has skipped the test, so the same condition is needed
        // again.
        if (!std::getenv("DISPLAY")) return;
        run("xrandr --delmonitor side");
        // The order matters: a mode cannot be taken from an output while it is in use, nor
        // destroyed while an output still lists it. So the output switches away first, then the
        // mode is detached, then removed.
        run("xrandr --output screen --mode 6000x2400");
        run(std::string("xrandr --delmode screen ") + modeName);
        run(std::string("xrandr --rmmode ") + modeName);
    }

    std::shared_ptr<X11DisplayServer> server;
    uint32_t screen = 0;
};

TEST_F(DisplayInventoryXvfbTest, WithNoPrimaryOutputTheMonitorAtTheOriginIsListedFirst) {
    // The server lists monitors that clients set before the outputs' own.
    ASSERT_EQ(run("xrandr --fb 3200x1080"), "");
    // The monitor is 1280 pixels (300 mm) wide and 800 pixels (200 mm) high, starts at x 1920 and
    // has no output. It ends at 1920 + 1280 = 3200, the framebuffer width set just before.
    ASSERT_EQ(run("xrandr --setmonitor side 1280/300x800/200+1920+0 none"), "");
    // Proves the premise: the X server itself puts "side" at index 0, so finding the screen first
    // below can only come from reordering.
    ASSERT_TRUE(run("xrandr --listmonitors").find(" 0: side") != std::string::npos);

    auto ids = server->onlineDisplays();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], screen);
    EXPECT_TRUE(server->isMain(ids[0]));
    EXPECT_EQ(ids[1], atom("side"));
    EXPECT_FALSE(server->isMain(ids[1]));
}

TEST_F(DisplayInventoryXvfbTest, OurVirtualDisplayIsNeverPhysicalNorTheDisplayToCaptureInItsPlace) {
    auto ours = VirtualDisplay::create(server, DisplayGeometry{2752, 2064, 2, 60}, "Kestrune iPad");
    ASSERT_TRUE(ours);
    auto online = DisplayInventory::online(*server);
    ASSERT_EQ(online.size(), 2u);
    for (const auto& display : online) {
        SCOPED_TRACE(display.name);
        // Checked in both directions: our display must carry the flag, and the real screen must
        // not.
        EXPECT_EQ(display.isOwnVirtual, display.id == ours->displayID());
        if (display.isOwnVirtual) {
            EXPECT_FALSE(DisplayInventory::isPhysical(display));
        }
    }
    auto preferred = DisplayInventory::preferredPhysical(*server);
    ASSERT_TRUE(preferred);
    EXPECT_EQ(preferred->id, screen);

    // Another client's monitor without outputs is no display of ours.
    ours.reset();
    ASSERT_EQ(run("xrandr --fb 3200x1080"), "");
    ASSERT_EQ(run("xrandr --setmonitor side 1280/300x800/200+1920+0 none"), "");
    // The host's display must be told apart by more than its lack of outputs, since this monitor
    // has none either.
    for (const auto& display : DisplayInventory::online(*server))
        EXPECT_FALSE(display.isOwnVirtual) << display.name;
}

} // namespace
